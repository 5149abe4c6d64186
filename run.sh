#!/usr/bin/env bash
# Builds the optimised program and runs the simulation here, in the repository root,
# where it writes Score.csv and finds Visualize.py. Its arguments go to the program:
# ./run.sh --seed 7, ./run.sh --pace 100, ./run.sh --help.
set -euo pipefail
cd "$(dirname "$0")"
. scripts/dependencies.sh
require_packages cmake make g++ python3
require_writable_build_folder

cmake --preset run >/dev/null
cmake --build --preset run --parallel "$(build_jobs)"
# The program itself asks nothing at its pause; a user at a terminal is told before it starts.
if [ -t 0 ] && [[ " $* " != *" --help "* ]]; then
    echo "After its last line, \"Done (took N ms)\", the program waits for Enter, then draws the chart." >&2
fi
exec ./build/run/src/cooperation "$@"
