#!/usr/bin/env bash
# The sweep on a real Slurm, as a user runs it: a one-node cluster on this machine (loopback
# only, taken down by its PIDs at the end), the README's Slurm commands run as written for a
# small sweep (2 models of 10 seeds), whose ensemble must be the one the same sweep gives run
# here; then part of a second array, submitted from another folder, cancelled, whose aggregation
# must name the runs it lacks, none of them "still running", and whose commands printed again
# must be exactly those runs.
# Fails, never skips: a cluster that cannot start is a failure, with the daemons' logs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/scratch-cluster.sh # sets state
. "$root/scripts/scratch-cluster.sh"
slurm() {
    timeout "${SLURM_GATE_WAIT:-600}" "$root/scripts/local-slurm.sh" run "$state" "$@"
}

scratch_cluster slurm-gate 8
ln -s "$root/sweep.py" sweep.py

# The README's commands, between its marker and the end of that block, for this small sweep.
recipe=$(awk '/^<!-- the Slurm recipe -->$/ { found = 1; next }
              found && /^    / { print substr($0, 5); next }
              found && NF && !/^```/ { exit }' "$root/README.md")
[ -n "$recipe" ] || fail "README.md holds no Slurm recipe after <!-- the Slurm recipe -->"
small=${recipe//--renewed 10 19 50 --seeds 1-200/--renewed 19 50 --seeds 1-10}
[ "$small" != "$recipe" ] || fail "the README's recipe is not of its sweep (--renewed 10 19 50 --seeds 1-200)"
echo "== the README's Slurm recipe, for 2 models of 10 seeds"
while IFS= read -r command; do
    echo "\$ $command"
    command=${command//sbatch /slurm sbatch }
    eval "$command" >>recipe.out 2>recipe.err || { cat recipe.err >&2; fail "the README's command failed: $command"; }
done <<<"$small"
grep -q '^Wrote runs/ensemble.csv' recipe.out || fail "the recipe's aggregation wrote no ensemble: $(tail -3 recipe.out)"
./sweep.py --renewed 19 50 --seeds 1-10 --out here >here.out 2>here.err || { cat here.err >&2; fail "the same sweep run here failed"; }
cmp -s runs/ensemble.csv here/ensemble.csv || fail "the ensemble of the runs Slurm ran differs from the same sweep run here"
# The figures of each model, line for line: the summary without its first and last lines.
diff <(grep '^  ' recipe.out) <(grep '^  ' here.out) >/dev/null || fail "the summaries differ"
echo "Slurm's ensemble is the local one: $(grep -c . runs/ensemble.csv) lines of ensemble.csv alike"

echo "== part of a second array cancelled"
./sweep.py --renewed 19 50 --seeds 11-20 --out cancelled --print-commands --runs-per-task 5 \
    --slurm-script cancelled/array.sh >/dev/null 2>&1 || fail "the second sweep's commands were not printed"
# Submitted from another folder than the one it was printed in: it runs in that one all the same.
mkdir elsewhere
job=$(cd elsewhere && slurm sbatch --parsable ../cancelled/array.sh) || fail "sbatch refused the second array"
# Its first task is cancelled in the middle of a run, the rest before they finish.
deadline=$((SECONDS + 120))
until grep -qs '"status": "running"' cancelled/*/seed1[1-5]/run.json; do
    [ "$SECONDS" -lt "$deadline" ] || fail "the first task of the second array did not start in 120 s"
    sleep 0.05
done
slurm scancel "${job}_1" "${job}_3" "${job}_4"
deadline=$((SECONDS + 120))
while [ -n "$(slurm squeue -h -j "$job" -o %i)" ]; do
    [ "$SECONDS" -lt "$deadline" ] || fail "the cancelled array is still queued after 120 s"
    sleep 0.2
done
status=0
./sweep.py --aggregate cancelled >cancelled.out 2>cancelled.err || status=$?
[ "$status" = 1 ] || fail "an aggregation of a cancelled array ended with status $status, not 1"
if grep -q "still running" cancelled.err cancelled.out; then
    fail "a run that Slurm cancelled reads as still running: $(grep -h 'still running' cancelled.err cancelled.out | head -1)"
fi
grep -q "stopped before its end" cancelled.err ||
    fail "the run cancelled in its middle is not said to have stopped: $(head -3 cancelled.err)"
sed -n 's/^sweep\.py: left out \([^:]*\): .*/\1/p' cancelled.err | sort >missing.txt
[ -s missing.txt ] || fail "the aggregation names no missing run"
./sweep.py --renewed 19 50 --seeds 11-20 --out cancelled --print-commands --no-build 2>/dev/null |
    awk '{ print $NF }' | sed 's|^cancelled/||' | sort >printed.txt
cmp -s missing.txt printed.txt || fail "the commands printed again are not of the missing runs: $(diff missing.txt printed.txt | head -5)"
echo "cancelled: $(wc -l <missing.txt) runs named missing, and printed again, the same"
