#!/usr/bin/env bash
# Every benchmark once, in its smallest form: each must still produce its figures, the lines it
# exists to print (none is judged: a goal not met is no failure here, and goes unsaid, since figures
# this small say nothing of it). A benchmark that fails, or
# that prints no such line, fails this with its own output, so that a benchmark which no longer
# runs is seen the day it stops. check.sh runs it last, when the site is built.
#
# Usage: benchmarks/smallest.sh [BUILD]   (BUILD: a build folder with the benchmark, default build/test)
# As root it runs the Slurm array's benchmark too, on a cluster of this machine; as another user it
# says that it leaves it out.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/test}" && pwd)
. "$root/scripts/dependencies.sh"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failed=()

# measure NAME FIGURE COMMAND...: runs the benchmark; FIGURE is an extended regular expression
# that one of its lines must match.
measure() {
    local name=$1 figure=$2 start output status=0
    shift 2
    start=$EPOCHREALTIME
    output=$("$@" 2>&1 </dev/null) || status=$?
    if [ "$status" -ne 0 ] || ! grep -Eq -- "$figure" <<<"$output"; then
        echo "$output" | tail -n 30 >&2
        if [ "$status" -ne 0 ]; then
            echo "benchmarks/smallest.sh: $name failed (status $status)" >&2
        else
            echo "benchmarks/smallest.sh: $name printed no line like '$figure'" >&2
        fi
        failed+=("$name")
        return 0
    fi
    printf '%-26s %5.1f s  %s\n' "$name" "$(awk -v s="$start" -v e="$EPOCHREALTIME" 'BEGIN { print e - s }')" \
        "$(grep -Em 1 -- "$figure" <<<"$output" | sed 's/^ *//; s/ *(goal: .*//' | cut -c 1-90)"
}

# Google Benchmark 1.8 wants a unit on the time; earlier ones refuse it.
generation_benchmark() {
    local program=$build/benchmarks/GenerationBenchmark
    "$program" --benchmark_min_time=0.001s 2>/dev/null || "$program" --benchmark_min_time=0.001
}
measure GenerationBenchmark '^generation +[0-9.]+ ns' generation_benchmark

# A program of a short run of the published model, so that a whole run under callgrind and the
# visualiser's timings take seconds: built here, as a user builds one of a changed model.
small=$scratch/short-run
cmake -S "$root" -B "$small" -DCMAKE_BUILD_TYPE=Release -DCOOPERATION_BUILD_TESTS=OFF \
    -DCOOPERATION_BUILD_BENCHMARKS=OFF -DCOOPERATION_GENERATIONS=500 >/dev/null
cmake --build "$small" --parallel "$(build_jobs)" >/dev/null
measure count-instructions.sh '^this build +[0-9]+ instructions$' \
    "$root/benchmarks/count-instructions.sh" "$small/src/cooperation"
measure visualiser-speed.py '^visualiser on that Score.csv: +[0-9.]+ ms' \
    python3 "$root/benchmarks/visualiser-speed.py" --smallest "$small/src/cooperation"
measure sweep-speed.py '^ratio \(sweep - build\) / runs. share: [0-9.]+' \
    python3 "$root/benchmarks/sweep-speed.py" --smallest
if [ "$(id -u)" -eq 0 ]; then
    measure slurm-array.sh '^an array of [0-9]+ runs a task against GNU parallel: [0-9.]+' \
        "$root/benchmarks/slurm-array.sh" --smallest
    measure sweep-at-scale.sh '^the aggregation: [0-9.]+ s of CPU, [0-9.]+ ms a run; [0-9]+ MiB at its peak$' \
        "$root/benchmarks/sweep-at-scale.sh" --smallest
else
    echo "slurm-array.sh             left out: its cluster needs root"
    echo "sweep-at-scale.sh          left out: its cluster needs root"
fi
measure web-speed.py '^  load to chart: [0-9]+ ms' python3 "$root/benchmarks/web-speed.py" --smallest \
    --program "$build/src/cooperation"

# The tests' own benchmarks; the envelopes' wants a sweep's folder, a small one.
runs=$scratch/runs
python3 "$root/sweep.py" --renewed 19 --seeds 1-20 --no-charts --out "$runs" --build-folder "$scratch/sweep-build" \
    >/dev/null
measure summary-tests-size.py '^   some p below 0\.05: [0-9.]+%' python3 "$root/benchmarks/summary-tests-size.py" --smallest
measure collapse-tests-size.py "^   the mean's drawn p <= 0\.05: [0-9.]+%" \
    python3 "$root/benchmarks/collapse-tests-size.py" --smallest
measure envelope-coverage.py '^  their mean: within its envelope in [0-9.]+%' \
    python3 "$root/benchmarks/envelope-coverage.py" "$runs" --smallest

if [ "${#failed[@]}" -gt 0 ]; then
    echo "benchmarks/smallest.sh: ${#failed[@]} benchmarks gave no figure: ${failed[*]}" >&2
    exit 1
fi
