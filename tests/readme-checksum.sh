#!/usr/bin/env bash
# Holds the README's SHA-256 of a whole run's Score.csv to a real run of the program, so that
# the figure users compare their runs with cannot drift from what the program writes.
# Usage: tests/readme-checksum.sh path/to/cooperation path/to/README.md
set -euo pipefail
program=$1
readme=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# The visualiser is not what this checks: a stand-in that does nothing takes its place.
mkdir "$scratch/bin"
printf '#!/bin/sh\nexit 0\n' >"$scratch/bin/python3"
chmod +x "$scratch/bin/python3"
(cd "$scratch" && PATH="$scratch/bin:$PATH" "$program" </dev/null >/dev/null)

documented=$(grep -Eo '^ *[0-9a-f]{64}  Score\.csv$' "$readme" | awk '{print $1}')
actual=$(sha256sum "$scratch/Score.csv" | awk '{print $1}')
if [ -z "$documented" ]; then
    echo "no line '<sha256>  Score.csv' in $readme" >&2
    exit 1
fi
if [ "$documented" != "$actual" ]; then
    echo "README gives $documented, the run writes $actual. The README's figure is that of the published" \
        "constants only: a changed model writes another run (ctest -LE reference leaves this test out)." >&2
    exit 1
fi
echo "Score.csv of a whole run: $actual, as the README says"
