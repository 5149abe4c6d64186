#!/usr/bin/env bash
# Builds everything (program, tests, benchmark) optimised and runs the whole test suite.
# CXX chooses the compiler, as for any CMake build (CXX=clang++ ./test.sh); each compiler
# named that way gets a build folder of its own.
set -euo pipefail
cd "$(dirname "$0")"
. scripts/dependencies.sh
compiler=${CXX:-g++}
require_packages cmake make python3 libgtest-dev libbenchmark-dev $(compiler_package "$compiler")
require_writable_build_folder

build=build/test
if [ -n "${CXX:-}" ]; then
    build=build/test-$(basename "$CXX")
fi
cmake --preset test -B "$build" >/dev/null
cmake --build "$build" --parallel "$(build_jobs)"
ctest --preset test --test-dir "$build" --parallel "$(build_jobs)"
