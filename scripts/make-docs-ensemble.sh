#!/usr/bin/env bash
# Regenerates, from a real sweep (the README's own command, run in a scratch folder; the
# programs are built in, or reused from, the sweep's usual build folder), what the docs show of
# it: docs/ensemble.svg, the summary it prints (docs/ensemble-summary.txt), and the few figures
# the docs quote that the summary does not print (docs/ensemble-figures.txt): for each model, how
# many runs had a generation without a single cooperator, and where seed 1 stands among the runs;
# and, from 2,000 further seeds of the published model (a second sweep, without charts), their
# collapse tested as the README's are. The docs' tests read the figures the docs quote from these
# files. `make-docs-ensemble.sh --figures RUNS` prints those few figures of a sweep's folder of runs
# (aggregated, so that it holds ensemble.csv) without running anything: the docs' tests hold them so
# to a small sweep's.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

# Score.csv's records are generation;share;cooperators;defectors.
# ensemble.csv's columns: run, six constants, seed, starting_count, collapse_generation,
# long_run_generations, long_run_mean, long_run_variance, fit_p, follows_model.
# Seed 1 is one of the runs it is compared with; a run that never collapses collapses later than
# it, and one without a long run has no variance to be lower.
figures() {
    local runs=$1 model name count empty score
    for model in "$runs"/renewed*/; do
        name=$(basename "$model")
        count=0 empty=0
        for score in "$model"seed*/Score.csv; do
            count=$((count + 1))
            if awk -F';' '$3 == 0 { found = 1; exit } END { exit !found }' "$score"; then
                empty=$((empty + 1))
            fi
        done
        echo "$name: $empty of $count runs have a generation without cooperators"
        awk -F, -v model="$name" '
            NR > 1 && index($1, model "/") == 1 { collapse[$8] = $10; variance[$8] = $13; runs++ }
            END {
                later = 0; lower = 0
                for (seed in collapse) {
                    if (collapse[seed] == "" || collapse[seed] + 0 >= collapse[1] + 0) later++
                    if (variance[seed] != "" && variance[seed] + 0 < variance[1] + 0) lower++
                }
                printf "%s: seed 1 collapses in generation %s, one of %d of %d runs at that generation or later\n", model, collapse[1], later, runs
                printf "%s: seed 1 has a long-run variance of %s, with %d of %d runs lower\n", model, variance[1], lower, runs
            }' "$runs/ensemble.csv"
    done
}

if [ "${1:-}" = "--figures" ]; then
    figures "$2"
    exit
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
(cd "$scratch" && "$root/sweep.py" --renewed 10 19 50 --seeds 1-200 --out runs >"$scratch/summary.txt")
cp "$scratch/runs/ensemble.svg" "$root/docs/ensemble.svg"
cp "$scratch/summary.txt" "$root/docs/ensemble-summary.txt"
figures "$scratch/runs" >"$root/docs/ensemble-figures.txt"
(cd "$scratch" && "$root/sweep.py" --seeds 201-2200 --no-charts --out more >"$scratch/more.txt")
sed -n 's/^  \(their mean collapse generation .*\)$/renewed19_threshold0.5_bonus1_grid32x32_generations10000, seeds 201-2200: \1/p' \
    "$scratch/more.txt" >>"$root/docs/ensemble-figures.txt"
echo "wrote docs/ensemble.svg, docs/ensemble-summary.txt and docs/ensemble-figures.txt"
