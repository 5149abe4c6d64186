#!/usr/bin/env bash
# Builds everything (program, tests, benchmark) optimised and runs the whole test suite.
# CXX chooses the compiler, as for any CMake build (CXX=clang++ ./test.sh); each compiler
# named that way gets a build folder of its own, and that folder's build is the one tested.
# After ctest's summary, a line for each skipped test says why it was skipped; where ctest falls
# silent while its longest tests run, a line says which ones it is waiting for.
# Arguments go to ctest: ./test.sh -LE reference leaves out the tests that hold for the
# published model only, ./test.sh -R Grid runs the tests whose names match Grid.
set -euo pipefail
cd "$(dirname "$0")"
. scripts/dependencies.sh
compiler=${CXX:-g++}
# shellcheck disable=SC2046 # the compiler's package, or nothing where it is not known
require_packages cmake make python3 libgtest-dev libbenchmark-dev $(compiler_package "$compiler")
require_writable_build_folder

build=build/test
if [ -n "${CXX:-}" ]; then
    build=build/test-$(basename "$CXX")
fi
cmake --preset test -B "$build" >/dev/null
cmake --build "$build" --parallel "$(build_jobs)"

# The compiler this folder was configured with, which is what CMake keeps using in it.
configured=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")
echo "== Testing $build, built by $configured ($("$configured" --version | head -n 1))"
root=$PWD
cd "$build"
# ctest's summary names the skipped tests but not why: the reasons are read from its JUnit
# file afterwards. An earlier run's file goes first, so that a ctest which stops before writing
# one is followed by no stale reasons.
results=ctest-results.xml
rm -f "$results"
status=0
# The test preset's options, in this folder: `ctest --preset test` would test the preset's
# own folder, whatever folder it is given.
# Its output passes through a filter that, where ctest falls silent while its longest tests
# run, says which ones it is waiting for.
set +e
ctest --output-on-failure --no-label-summary --no-tests=error --parallel "$(build_jobs)" \
    --output-junit "$results" "$@" | python3 "$root/scripts/waiting-for.py" "${WAITING_FOR_SECONDS:-15}"
status=${PIPESTATUS[0]}
set -e
if [ -f "$results" ] && ! python3 "$root/scripts/skip-reasons.py" "$results"; then
    echo "test.sh: the skipped tests' reasons could not be read from $build/$results" >&2
fi
exit "$status"
