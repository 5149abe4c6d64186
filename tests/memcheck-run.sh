#!/usr/bin/env bash
# Runs one whole simulation under valgrind's memcheck, in a scratch folder with standard
# input at end of file, and fails on any memory error or leak that memcheck reports.
# Usage: tests/memcheck-run.sh path/to/valgrind path/to/cooperation
set -euo pipefail
valgrind=$1
program=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
if ! "$valgrind" --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite,indirect \
    --track-origins=yes --log-file=memcheck.log "$program" </dev/null >/dev/null; then
    cat memcheck.log
    exit 1
fi
grep -E 'ERROR SUMMARY|definitely|indirectly' memcheck.log
