#!/usr/bin/env bash
# Regenerates docs/ensemble.svg from a real sweep: the README's own command, run in a scratch
# folder (the programs are built in, or reused from, the sweep's usual build folder).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
(cd "$scratch" && "$root/sweep.py" --renewed 10 19 50 --seeds 1-200 --out runs >/dev/null)
cp "$scratch/runs/ensemble.svg" "$root/docs/ensemble.svg"
echo "wrote docs/ensemble.svg"
