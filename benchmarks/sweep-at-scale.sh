#!/usr/bin/env bash
# A sweep at scale, as the README's Slurm recipe runs one, on a one-node Slurm of this machine
# (root only: scripts/local-slurm.sh starts it, on loopback, and stops it by its PIDs): RUNS seeds
# (100,000 by default) of a tiny model, 4 x 4 organisms for 20 generations, whose runs take
# milliseconds, RUNS_PER_TASK a task (1,000 by default); the programs built as a job of their own,
# the runs as an array job, and the ensemble drawn by a job that waits for the array. Then a
# sweep of a million runs planned and printed, and the figures of a million runs aggregated: the
# runs above copied (their files linked) under the million's seeds, since a million real runs
# would take hours. It prints the plan's size on disk before any run, the script's size, the
# tasks, the array's time, and each aggregation's CPU a run and its peak memory. It measures and judges nothing; it fails only where it cannot give a figure.
# Usage: benchmarks/sweep-at-scale.sh [--smallest | RUNS [RUNS_PER_TASK]]
# --smallest: 200 runs, 50 a task, and 20,000 planned and aggregated instead of a million, every
# figure still given.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
planned=1000000
if [ "${1:-}" = --smallest ]; then
    set -- 200 50
    planned=20000
fi
runs=${1:-100000}
per_task=${2:-1000}
[[ "$runs" =~ ^[1-9][0-9]*$ && "$per_task" =~ ^[1-9][0-9]*$ ]] ||
    { echo "usage: $0 [--smallest | RUNS [RUNS_PER_TASK]]" >&2; exit 2; }
# shellcheck source=scripts/scratch-cluster.sh # sets state
. "$root/scripts/scratch-cluster.sh"
slurm() {
    timeout 7200 "$root/scripts/local-slurm.sh" run "$state" "$@"
}

scratch_cluster sweep-at-scale "$(nproc)"
ln -s "$root/sweep.py" sweep.py
model=(--renewed 2 --width 4 --height 4 --generations 20)
sweep=(./sweep.py "${model[@]}" --seeds "1-$runs" --out runs)

echo "== $runs runs of a tiny model, $per_task a task, through a one-node Slurm of $(nproc) CPUs"
slurm sbatch --wait --output=build.txt --wrap "${sweep[*]} --build-only" >/dev/null || fail "the build job failed: $(tail -3 build.txt)"
started=$SECONDS
"${sweep[@]}" --print-commands --no-build --runs-per-task "$per_task" --slurm-script runs/array.sh >commands.txt 2>print.txt ||
    fail "the commands were not printed: $(cat print.txt)"
echo "planned in $((SECONDS - started)) s: the sweep's folder holds $(du -sk runs | cut -f1) KB before any run"
echo "the array's script: $(wc -c <runs/array.sh) bytes; $(wc -l <commands.txt) tasks"
started=$SECONDS
array=$(slurm sbatch --parsable runs/array.sh) || fail "sbatch refused the array"
# The aggregation as the recipe has it, in a process whose CPU and peak memory are taken.
measured="import resource, subprocess, sys
status = subprocess.call(['./sweep.py', '--aggregate', 'runs'], stdout=open('runs/aggregation.txt', 'w'))
usage = resource.getrusage(resource.RUSAGE_CHILDREN)
print(usage.ru_utime + usage.ru_stime, usage.ru_maxrss, file=open('runs/aggregation-usage.txt', 'w'))
sys.exit(status)"
slurm sbatch --wait --dependency="afterany:$array" --output=aggregation-job.txt --wrap "python3 -c \"$measured\"" \
    >/dev/null || fail "the aggregation failed: $(tail -3 runs/aggregation.txt aggregation-job.txt 2>/dev/null)"
echo "ran and aggregated in $((SECONDS - started)) s"
grep -q "^$runs runs of 1 model in runs$" runs/aggregation.txt || fail "the aggregation did not hold all $runs runs: $(head -3 runs/aggregation.txt)"
read -r cpu memory <runs/aggregation-usage.txt
python3 - "$cpu" "$memory" "$runs" <<'PYTHON'
import sys
cpu, memory, runs = float(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
print(f"the aggregation: {cpu:.1f} s of CPU, {1000 * cpu / runs:.2f} ms a run; {memory / 1024:.0f} MiB at its peak")
PYTHON

echo "== $planned runs planned and printed"
started=$SECONDS
./sweep.py "${model[@]}" --seeds "1-$planned" --out million --print-commands --no-build --runs-per-task 1000 \
    --slurm-script million/array.sh >million.txt 2>/dev/null || fail "$planned runs were not planned"
echo "planned and printed in $((SECONDS - started)) s: the plan $(du -sk million/sweep-plans | cut -f1) KB," \
    "the script $(wc -c <million/array.sh) bytes, $(wc -l <million.txt) tasks"

echo "== the kept figures of $planned runs aggregated (copies of the $runs real runs above, so said)"
# Each planned run's folder made as a finished run's: its manifest names its own seed, and its
# Score.csv and figures.json are hard links to those of a real run above, taken in turn.
started=$SECONDS
python3 - "$planned" <<'PYTHON' || fail "the copies were not made"
import json, os, sys
planned = int(sys.argv[1])
model = next(name for name in os.listdir("runs") if name.startswith("renewed"))
real = sorted(int(name[len("seed"):]) for name in os.listdir(os.path.join("runs", model)) if name.startswith("seed"))
for seed in range(1, planned + 1):
    source = os.path.join("runs", model, f"seed{real[(seed - 1) % len(real)]}")
    folder = os.path.join("million", model, f"seed{seed}")
    os.makedirs(folder)
    for name in ("Score.csv", "figures.json"):
        os.link(os.path.join(source, name), os.path.join(folder, name))
    with open(os.path.join(source, "run.json"), encoding="utf-8") as manifest:
        data = json.load(manifest)
    data["seed"], data["chart"] = seed, False  # a copy's chart is not drawn
    with open(os.path.join(folder, "run.json"), "w", encoding="utf-8") as manifest:
        json.dump(data, manifest)
PYTHON
echo "made in $((SECONDS - started)) s"
started=$SECONDS
python3 -c "${measured//runs/million}" || fail "the aggregation of the copies failed: $(head -3 million/aggregation.txt)"
echo "aggregated in $((SECONDS - started)) s"
grep -q "^$planned runs of 1 model in million$" million/aggregation.txt ||
    fail "the aggregation did not hold all $planned runs: $(head -3 million/aggregation.txt)"
read -r cpu memory <million/aggregation-usage.txt
python3 - "$cpu" "$memory" "$planned" <<'PYTHON'
import sys
cpu, memory, runs = float(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
print(f"the aggregation: {cpu:.1f} s of CPU, {1000 * cpu / runs:.2f} ms a run; {memory / 1024:.0f} MiB at its peak")
PYTHON
