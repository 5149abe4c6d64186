#!/usr/bin/env bash
# Counts the instructions of one whole run under callgrind (repeatable on a busy machine):
# the program as this project builds it, beside a plain -O2 build of the same sources.
# Usage: benchmarks/count-instructions.sh [path/to/cooperation]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
built=${1:-$root/build/test/src/cooperation}
if [ ! -x "$built" ]; then
    echo "no program at $built: run ./test.sh first, or name the binary" >&2
    exit 1
fi
. "$root/scripts/dependencies.sh"
require_packages valgrind g++

# The plain build takes the model the measured one was built with, from that build's own flags.
flags=$(dirname "$built")/CMakeFiles/simulation.dir/flags.make
definitions=$(sed -n 's/^CXX_DEFINES = //p' "$flags" 2>/dev/null || true)
if [ -z "$definitions" ]; then
    echo "no model definitions in $flags: name a program that CMake built" >&2
    exit 1
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# shellcheck disable=SC2086 # one word a definition
g++ -std=c++17 -O2 $definitions -I"$root/src" "$root"/src/*.cpp -o "$scratch/plain"

count() { # label binary
    local dir="$scratch/$1"
    mkdir -p "$dir"
    (cd "$dir" && valgrind --tool=callgrind --callgrind-out-file=callgrind.out "$2" \
        </dev/null >/dev/null 2>valgrind.log)
    printf '%-28s %15s instructions\n' "$1" "$(sed -n 's/.*Collected : //p' "$dir/valgrind.log")"
}
count "this build" "$built"
count "plain g++ -O2 build" "$scratch/plain"
