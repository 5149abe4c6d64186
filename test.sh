#!/usr/bin/env bash
# Builds everything (program, tests, benchmark) optimised and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")"
. scripts/dependencies.sh
require_packages cmake make g++ python3 libgtest-dev libbenchmark-dev

cmake --preset test >/dev/null
cmake --build --preset test --parallel "$(build_jobs)"
ctest --preset test --parallel "$(build_jobs)"
