#!/usr/bin/env bash
# Regenerates docs/chart.svg from a real run: the program runs in a scratch folder and
# launches the visualiser there itself, exactly as it does for a user.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
program=${1:-$root/build/run/src/cooperation}
program=$(realpath "$program" 2>/dev/null || echo "$program")
[ -x "$program" ] || { echo "no program at $program: run ./run.sh first, or name the binary" >&2; exit 1; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
ln -s "$root/Visualize.py" "$scratch/Visualize.py"
(cd "$scratch" && "$program" </dev/null >/dev/null)
cp "$scratch/Score.svg" "$root/docs/chart.svg"
echo "wrote docs/chart.svg"
