#!/usr/bin/env bash
# An array sweep on Slurm against GNU parallel on the same CPUs: 120 runs of the published model
# (charts drawn, as a sweep draws them), on a one-node cluster of this machine started for the
# benchmark and taken down by its PIDs. Three ways to run them, each in a folder of its own:
#   1. a Slurm array of tasks of several runs each, one task a CPU (--runs-per-task 120 / CPUS)
#   2. a Slurm array of one run a task, for comparison: Slurm starts a wave of tasks a second
#   3. GNU parallel, --jobs CPUS, one run a command
# and the ratio of 1 to 3, whose goal is at most 1.3. It measures, it does not judge: the exit
# status is 0 whatever the figures, but 1 where a way did not run all its runs, whose time would
# mean nothing. Needs root (the cluster); installs slurm-wlm, munge and parallel where missing.
#
# Usage: benchmarks/slurm-array.sh [--smallest] [CPUS]
#   CPUS: default the cores this process may use, at most 8 (taskset -c 0-3
#   benchmarks/slurm-array.sh 4 keeps both to the same four); --smallest: 2 CPUs and 4 runs, only
#   to see every figure printed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=120
if [ "${1:-}" = --smallest ]; then
    shift
    set -- 2
    runs=4
fi
cpus=${1:-$(nproc)}
[ "$cpus" -le 8 ] || cpus=8
# shellcheck source=../scripts/dependencies.sh
. "$root/scripts/dependencies.sh"
require_packages parallel >&2
# shellcheck source=scripts/scratch-cluster.sh # sets state
. "$root/scripts/scratch-cluster.sh"
scratch_cluster slurm-array.sh "$cpus"
sweep() {
    python3 "$root/sweep.py" --renewed 19 --seeds "1-$runs" "$@"
}
sweep --out built --build-only >/dev/null

seconds() {
    local start=$EPOCHREALTIME
    "$@" >/dev/null
    awk -v start="$start" -v end="$EPOCHREALTIME" 'BEGIN { print end - start }'
}

per_task=$(((runs + cpus - 1) / cpus))
sweep --out grouped --print-commands --no-build --runs-per-task "$per_task" --slurm-script grouped/array.sh \
    >/dev/null 2>&1
grouped=$(seconds "$root/scripts/local-slurm.sh" run "$state" sbatch --wait grouped/array.sh)
sweep --out single --print-commands --no-build --slurm-script single/array.sh >/dev/null 2>&1
single=$(seconds "$root/scripts/local-slurm.sh" run "$state" sbatch --wait single/array.sh)
sweep --out parallel --print-commands --no-build >commands.txt 2>/dev/null
parallel_time=$(seconds parallel --jobs "$cpus" <commands.txt)
for folder in grouped single parallel; do
    if ! python3 "$root/sweep.py" --aggregate "$folder" >/dev/null 2>&1 \
        || [ "$(($(wc -l <"$folder/ensemble.csv") - 1))" -ne "$runs" ]; then
        echo "slurm-array.sh: the $folder runs did not all finish, so their time means nothing" >&2
        exit 1
    fi
done

printf '%s runs of the published model on %s CPUs:\n' "$runs" "$cpus"
printf '  Slurm array, %s runs a task:  %6.1f s\n' "$per_task" "$grouped"
printf '  Slurm array, one run a task: %6.1f s\n' "$single"
printf '  GNU parallel --jobs %s:        %6.1f s\n' "$cpus" "$parallel_time"
ratio=$(awk -v a="$grouped" -v b="$parallel_time" 'BEGIN { printf "%.2f", a / b }')
printf 'an array of %s runs a task against GNU parallel: %s (goal: at most 1.3)\n' "$per_task" "$ratio"
