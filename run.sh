#!/usr/bin/env bash
# Builds the optimised program and runs the simulation here, in the repository root,
# where it writes Score.csv and finds Visualize.py.
set -euo pipefail
cd "$(dirname "$0")"
. scripts/dependencies.sh
require_packages cmake make g++ python3
require_writable_build_folder

cmake --preset run >/dev/null
cmake --build --preset run --parallel "$(build_jobs)"
exec ./build/run/src/cooperation
