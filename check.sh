#!/usr/bin/env bash
# Every quality gate, as CI runs them: formatting, warnings as errors, the whole suite with a
# whole run under valgrind's memcheck and the charts' layout in headless Chromium, the suite
# again for a model changed by a build option and by model.json, clang-tidy, pyflakes on the
# Python, a sweep on a one-node Slurm cluster of this machine (root only: it installs Slurm and
# starts its daemons), the suite again under AddressSanitizer and UndefinedBehaviorSanitizer, the
# page, built with Emscripten, in headless Chromium against the console program, and every
# benchmark once in its smallest form.
# Stops at the first gate that fails; a run that passes prints nothing that looks like a warning.
set -euo pipefail
cd "$(dirname "$0")"
. scripts/dependencies.sh
require_packages cmake make g++ python3 libgtest-dev libbenchmark-dev valgrind clang-tidy clang-format \
    pyflakes3 chromium fonts-dejavu-core librsvg2-bin emscripten binaryen nodejs npm iproute2
require_writable_build_folder
jobs=$(build_jobs)

gate() {
    local name=$1
    shift
    echo "== $name"
    if ! "$@"; then
        echo "FAILED: $name" >&2
        exit 1
    fi
}

# The C++ files matching the patterns given, from git where the tree is a checkout.
sources() {
    if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        git ls-files -- "$@"
        return
    fi
    local expression=() pattern
    for pattern in "$@"; do
        expression+=(${expression[@]:+-o} -name "$pattern")
    done
    find src tests benchmarks "(" "${expression[@]}" ")" -type f
}

build_and_test() {
    cmake --preset "$1" >/dev/null && cmake --build --preset "$1" --parallel "$jobs" && ctest --preset "$1" --parallel "$jobs"
}

# The suite for a model other than the published one: every test that holds for any model must
# hold for this one, the whole runs (seeded ones among them) against the tests' own model of
# them above all, so that an option that does not reach a target, or a test that holds for the
# published numbers alone, shows. Every model option is given, so that none lingers in the
# folder's cache from an earlier configure, and the retired seed options are cleared. No
# benchmark: it judges nothing here.
changed_model() {
    local build=build/changed-model option
    local options=(-DCMAKE_BUILD_TYPE=Release -DCOOPERATION_BUILD_TESTS=ON -DCOOPERATION_BUILD_BENCHMARKS=OFF
        -DCOOPERATION_WARNINGS_AS_ERRORS=ON -DCOOPERATION_MEMCHECK=OFF -DCOOPERATION_SANITIZE=OFF)
    for option in THRESHOLD DEFECTOR_BONUS GENERATIONS WIDTH HEIGHT; do
        options+=("-DCOOPERATION_$option=")
    done
    options+=(-DCOOPERATION_RENEWED=50 -U COOPERATION_SEED -U COOPERATION_SEEDS)
    cmake -S . -B "$build" "${options[@]}" >/dev/null && cmake --build "$build" --parallel "$jobs" \
        && (cd "$build" && ctest --output-on-failure --no-label-summary --no-tests=error --parallel "$jobs" -LE reference)
}

# The same suite for a model changed as docs/changing-the-model.md shows, by an edit of model.json,
# which the build, the visualiser and the sweep all read: a copy of the tree with 50 renewed as
# its published value, so that the Python side is held to a changed model too.
changed_model_file() {
    local copy
    copy=$(mktemp -d)
    # shellcheck disable=SC2064 # the folder is known now
    trap "rm -rf '$copy'" RETURN
    tar --exclude=./build --exclude=./.git -cf - . | tar -xf - -C "$copy"
    python3 - "$copy/model.json" <<'PYTHON'
import json, sys
with open(sys.argv[1], encoding="utf-8") as source:
    model = json.load(source)
model["renewed"] = 50
with open(sys.argv[1], "w", encoding="utf-8") as out:
    json.dump(model, out, indent=2)
PYTHON
    cmake -S "$copy" -B "$copy/build" -DCMAKE_BUILD_TYPE=Release -DCOOPERATION_BUILD_TESTS=ON \
        -DCOOPERATION_BUILD_BENCHMARKS=OFF -DCOOPERATION_WARNINGS_AS_ERRORS=ON >/dev/null \
        && cmake --build "$copy/build" --parallel "$jobs" \
        && (cd "$copy/build" && ctest --output-on-failure --no-label-summary --no-tests=error --parallel "$jobs" -LE reference)
}

# The site as web/build.sh builds it, then the page served and run in headless Chromium, its
# runs, charts and summaries held to the console program's and the visualiser's.
web_page() {
    web/build.sh --jobs "$jobs" && python3 tests/web-page.py --jobs "$jobs"
}

# The check names .clang-tidy lists, one a line.
listed_tidy_checks() {
    sed -n '/^Checks:/,/^[^ ]/{/^ /p}' .clang-tidy | tr -d ' ,' | grep -v '^-'
}

# clang-tidy passes over a check name it does not know without a word, so a misspelt or
# retired name would quietly turn its check off: every name listed must be one the installed
# clang-tidy enables.
tidy_names() {
    local enabled unknown
    enabled=$(clang-tidy --list-checks 2>/dev/null | sed -n 's/^ \{4\}//p')
    unknown=$(listed_tidy_checks | grep -vxF -f <(echo "$enabled") || true)
    if [ -n "$unknown" ]; then
        echo "clang-tidy $(clang-tidy --version | grep -o '[0-9][0-9.]*' | head -n 1) does not know these checks" \
            "that .clang-tidy names:" $unknown >&2
        return 1
    fi
}

tidy() {
    # The compilation database is the optimised build's: clang has no use for GCC's LTO flags.
    # clang-tidy counts on standard error the warnings it suppressed in system headers ("1372
    # warnings generated."): that count is dropped, everything else is shown.
    # SmallRandMax.cpp is meant not to compile: the suite holds it to its error.
    sources '*.cpp' | grep -vx 'tests/SmallRandMax.cpp' | xargs -P "$jobs" -n 1 clang-tidy -p build/ci --quiet \
        --extra-arg=-Wno-ignored-optimization-argument 2>&1 \
        | { grep -Ev '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$' || true; }
}

gate "clang-format" clang-format --dry-run --Werror $(sources '*.cpp' '*.h')
gate "warnings as errors, whole suite and memcheck" build_and_test ci
gate "a changed model: COOPERATION_RENEWED=50" changed_model
gate "a changed model: model.json's renewed 50" changed_model_file
gate "clang-tidy check names" tidy_names
gate "clang-tidy" tidy
gate "pyflakes" pyflakes3 Visualize.py sweep.py cooperation tests/*.py benchmarks/*.py web/*.py
gate "a sweep on a real Slurm: the README's recipe on a one-node cluster" tests/slurm-gate.sh
gate "sanitizers (address, undefined behaviour)" build_and_test sanitize
gate "the page: built, and held to the console program in headless Chromium" web_page
gate "every benchmark once, in its smallest form (a figure from each, none judged)" benchmarks/smallest.sh build/ci
echo "All gates passed."
