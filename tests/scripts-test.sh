#!/usr/bin/env bash
# Holds run.sh and test.sh to what they promise: they work from any folder, build before they
# run, stop when the build fails, test.sh tests the build folder of the compiler it was given,
# says after ctest why each skipped test was skipped and ends with ctest's status, and a user
# who lacks packages is told one command that installs them. Copies of the scripts run in a
# scratch checkout with stand-ins for cmake, ctest and the package tools that record where and
# how they were called, so nothing is really built or installed.
# Usage: tests/scripts-test.sh path/to/source/tree
set -euo pipefail
source_tree=$(cd "$1" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
checkout=$scratch/checkout
stubs=$scratch/bin
system=$scratch/system
fixtures=$scratch/fixtures
elsewhere=$scratch/elsewhere
export STUB_LOG=$scratch/calls.log
mkdir -p "$checkout/scripts" "$system" "$fixtures" "$elsewhere"
cp "$source_tree/run.sh" "$source_tree/test.sh" "$checkout/"
cp "$source_tree/scripts/dependencies.sh" "$source_tree/scripts/skip-reasons.py" "$source_tree/scripts/waiting-for.py" \
    "$checkout/scripts/"

# The scripts' PATH holds the stand-ins and only these tools of the real system, so that a
# command the scripts look for is found only while its stand-in is there: a case removes a
# stand-in to make its package missing.
for tool in bash basename cat chmod cp dirname grep head mkdir nproc rm script sed sleep; do
    ln -s "$(command -v "$tool")" "$system/$tool"
done
# The interpreter itself: python3 on PATH may be a launcher that needs more of the system.
python=$(python3 -c 'import sys; print(sys.executable)')

stub() { # name body
    printf '#!/usr/bin/env bash\n%s\n' "$2" >"$stubs/$1"
    chmod +x "$stubs/$1"
}
# Made afresh for each case, which may remove some.
make_stubs() {
    rm -rf "$stubs"
    mkdir -p "$stubs"
    # cmake configures by writing a cache that names a stand-in compiler, and builds by making a
    # stand-in program; STUB_BUILD_FAILS makes the build fail.
    stub cmake 'echo "$PWD: cmake $*" >>"$STUB_LOG"
if [ "$1" = --build ]; then
    if [ -n "${STUB_BUILD_FAILS:-}" ]; then echo "stand-in build failed" >&2; exit 2; fi
    if [ "$*" = "--build --preset run --parallel $(nproc)" ]; then
        mkdir -p build/run/src
        printf "#!/bin/sh\necho \"\$PWD: cooperation\${*:+ \$*}\" >>\"\$STUB_LOG\"\n" >build/run/src/cooperation
        chmod +x build/run/src/cooperation
    fi
    exit 0
fi
folder=build/$2
[ "${3:-}" = -B ] && folder=$4
mkdir -p "$folder"
echo "CMAKE_CXX_COMPILER:FILEPATH='"$stubs"'/c++" >"$folder/CMakeCache.txt"'
    # ctest copies the JUnit file STUB_JUNIT names to where --output-junit says, prints a line
    # for its summary and ends with STUB_CTEST_STATUS.
    stub ctest 'echo "$PWD: ctest $*" >>"$STUB_LOG"
while [ $# -gt 0 ]; do
    if [ "$1" = --output-junit ] && [ -n "${STUB_JUNIT:-}" ]; then cp "$STUB_JUNIT" "$2"; fi
    shift
done
if [ -n "${STUB_CTEST_SLOW:-}" ]; then
    echo "    Start  7: Slow.One"
    echo "    Start  8: Quick.One"
    echo "1/2 Test  #8: Quick.One ....   Passed    0.01 sec"
    sleep "$STUB_CTEST_SLOW"
    echo "2/2 Test  #7: Slow.One ....   Passed    3.00 sec"
fi
echo "stand-in ctest summary"
exit "${STUB_CTEST_STATUS:-0}"'
    stub c++ 'echo "stand-in compiler 1.0"'
    stub stale-cooperation 'echo "$PWD: cooperation" >>"$STUB_LOG"'
    # Every package is installed but those STUB_UNINSTALLED names. The user is not root unless
    # STUB_UID=0 (whoever runs this suite), and apt-get, called only as root, installs nothing.
    stub dpkg-query 'for package; do :; done
case " ${STUB_UNINSTALLED:-} " in *" $package "*) exit 1 ;; esac
printf "install ok installed"'
    stub id 'echo "${STUB_UID:-1000}"'
    stub apt-get 'echo "apt-get $*" >>"$STUB_LOG"'
    stub sudo 'echo "sudo $*" >>"$STUB_LOG"; exit 1'
    local name
    for name in g++ clang++ make; do
        stub "$name" 'exit 0'
    done
    stub python3 "exec '$python' \"\$@\""
}

# JUnit files as ctest writes them, trimmed from real ones: GoogleTest cases skipped with a
# reason of one line, of two lines, and with none; a test skipped by its exit status; one that
# passed; and one ctest could not start, which it counts as failed, not skipped.
cat >"$fixtures/skips.xml" <<'EOF'
<?xml version="1.0" encoding="UTF-8"?>
<testsuite name="(empty)" tests="6" failures="0" disabled="0" skipped="5" hostname="" time="0">
	<testcase name="Grid.Reason" classname="Grid.Reason" time="0.0058" status="notrun">
		<skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/>
		<system-out>Running main() from ./googletest/src/gtest_main.cc
Note: Google Test filter = Grid.Reason
[==========] Running 1 test from 1 test suite.
[ RUN      ] Grid.Reason
/src/tests/GridTest.cpp:99: Skipped
a population of one has nothing to rank
[  SKIPPED ] Grid.Reason (0 ms)
[==========] 1 test from 1 test suite ran. (0 ms total)
[  PASSED  ] 0 tests.
[  SKIPPED ] 1 test, listed below:
[  SKIPPED ] Grid.Reason
</system-out>
	</testcase>
	<testcase name="Run.TwoLines" classname="Run.TwoLines" time="0.0051" status="notrun">
		<skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/>
		<system-out>Running main() from ./googletest/src/gtest_main.cc
[ RUN      ] Run.TwoLines
some output first
/src/tests/RunTest.cpp:734: Skipped
the pause cannot be seen here:
ptrace &lt;refused&gt; &amp; "denied"
[  SKIPPED ] Run.TwoLines (0 ms)
[  SKIPPED ] 1 test, listed below:
[  SKIPPED ] Run.TwoLines
</system-out>
	</testcase>
	<testcase name="Grid.NoReason" classname="Grid.NoReason" time="0.0050" status="notrun">
		<skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/>
		<system-out>Running main() from ./googletest/src/gtest_main.cc
[ RUN      ] Grid.NoReason
/src/tests/GridTest.cpp:4: Skipped

[  SKIPPED ] Grid.NoReason (0 ms)
[  SKIPPED ] 1 test, listed below:
[  SKIPPED ] Grid.NoReason
</system-out>
	</testcase>
	<testcase name="ExitStatus" classname="ExitStatus" time="0.0024" status="notrun">
		<skipped message="SKIP_RETURN_CODE=77"/>
		<system-out>nothing to do here
</system-out>
	</testcase>
	<testcase name="Run.Passes" classname="Run.Passes" time="0.0051" status="run">
		<system-out>[ RUN      ] Run.Passes
[       OK ] Run.Passes (0 ms)
</system-out>
	</testcase>
	<testcase name="NeedsFile" classname="NeedsFile" time="0" status="notrun">
		<skipped message="Required Files Missing"/>
		<system-out>Unable to find required file: /nonexistent/file</system-out>
	</testcase>
</testsuite>
EOF
# ctest cut short while writing it.
printf '<?xml version="1.0" encoding="UTF-8"?>\n<testsuite name="(empty)"\n' >"$fixtures/cut-short.xml"
cat >"$fixtures/none-skipped.xml" <<'EOF'
<?xml version="1.0" encoding="UTF-8"?>
<testsuite name="(empty)" tests="1" failures="0" disabled="0" skipped="0" hostname="" time="0">
	<testcase name="Run.Passes" classname="Run.Passes" time="0.0051" status="run">
		<system-out>[ RUN      ] Run.Passes
[       OK ] Run.Passes (0 ms)
</system-out>
	</testcase>
</testsuite>
EOF

failures=0
# Each case: a name, the command line (run in $elsewhere through bash -c, where $CHECKOUT,
# $STUBS and $FIXTURES name those folders), the exit status expected (a number, or "nonzero"),
# and what must hold of the calls log and of the output (standard output and error together):
#   +LINE  the calls log holds LINE        -TEXT  no call holds TEXT
#   >LINE  the output holds LINE, after the line the previous > found
#   $LINE  the output's last line is LINE  !TEXT  no output line holds TEXT
check() {
    local name=$1 command=$2 expected=$3 status=0 line from=1 found
    local output=$scratch/output
    shift 3
    make_stubs
    rm -rf "$checkout/build" "$STUB_LOG"
    touch "$STUB_LOG"
    (cd "$elsewhere" && env -u CXX CHECKOUT="$checkout" STUBS="$stubs" FIXTURES="$fixtures" PATH="$stubs:$system" \
        bash -c "$command") >"$output" 2>&1 </dev/null || status=$?
    local problems=()
    if [ "$expected" = nonzero ] && [ "$status" -eq 0 ]; then
        problems+=("exit status 0, expected a failure")
    elif [ "$expected" != nonzero ] && [ "$status" -ne "$expected" ]; then
        problems+=("exit status $status, expected $expected")
    fi
    for line in "$@"; do
        case $line in
        +*) grep -qxF -- "${line:1}" "$STUB_LOG" || problems+=("no call: ${line:1}") ;;
        -*) grep -qF -- "${line:1}" "$STUB_LOG" && problems+=("unexpected call: ${line:1}") ;;
        \>*)
            found=$(tail -n +"$from" "$output" | grep -nxF -m 1 -- "${line:1}" | cut -d: -f1 || true)
            if [ -n "$found" ]; then
                from=$((from + found))
            else
                problems+=("no output line, after those found before it: ${line:1}")
            fi
            ;;
        \$*) [ "$(tail -n 1 "$output")" = "${line:1}" ] || problems+=("last output line is not: ${line:1}") ;;
        !*) grep -qF -- "${line:1}" "$output" && problems+=("unexpected output: ${line:1}") ;;
        *) problems+=("the case's own line has no known mark: $line") ;;
        esac
    done
    if [ ${#problems[@]} -gt 0 ]; then
        failures=$((failures + 1))
        echo "FAILED: $name"
        printf '  %s\n' "${problems[@]}"
        echo "  calls:"
        sed 's/^/    /' "$STUB_LOG"
        echo "  output:"
        sed 's/^/    /' "$output"
    else
        echo "ok: $name"
    fi
}

jobs=$(nproc)
ctest_call="ctest --output-on-failure --no-label-summary --no-tests=error --parallel $jobs --output-junit ctest-results.xml"
check "run.sh from another folder builds in the checkout and runs the program there" \
    '"$CHECKOUT/run.sh"' 0 \
    "+$checkout: cmake --preset run" \
    "+$checkout: cmake --build --preset run --parallel $jobs" \
    "+$checkout: cooperation"
# The seed a user gives is the seed of the run: the arguments reach the program as given.
check "run.sh passes its arguments to the program" \
    '"$CHECKOUT/run.sh" --seed 7 "two words"' 0 \
    "+$checkout: cooperation --seed 7 two words" \
    "!waits for Enter"
# At a terminal, where the pause really waits, the user is told of it before the run.
check "run.sh at a terminal says that the program will wait for Enter" \
    'set -o pipefail; script -qec "\"\$CHECKOUT/run.sh\" --seed 7" /dev/null | sed "s/\r\$//"' 0 \
    "+$checkout: cooperation --seed 7" \
    ">After its last line, \"Done (took N ms)\", the program waits for Enter, then draws the chart."
# A program from an earlier build is there; a failed build must not run it.
check "run.sh stops when the build fails" \
    'mkdir -p "$CHECKOUT/build/run/src" && cp "$STUBS/stale-cooperation" "$CHECKOUT/build/run/src/cooperation" &&
     STUB_BUILD_FAILS=1 "$CHECKOUT/run.sh"' nonzero \
    "+$checkout: cmake --build --preset run --parallel $jobs" \
    "-: cooperation"
check "test.sh from another folder tests the default build" \
    '"$CHECKOUT/test.sh"' 0 \
    "+$checkout: cmake --preset test -B build/test" \
    "+$checkout: cmake --build build/test --parallel $jobs" \
    "+$checkout/build/test: $ctest_call"
check "test.sh tests the build of the compiler CXX names, with the arguments given" \
    'CXX=clang++ "$CHECKOUT/test.sh" -LE reference' 0 \
    "+$checkout: cmake --preset test -B build/test-clang++" \
    "+$checkout: cmake --build build/test-clang++ --parallel $jobs" \
    "+$checkout/build/test-clang++: $ctest_call -LE reference"
check "test.sh stops when the build fails" \
    'STUB_BUILD_FAILS=1 "$CHECKOUT/test.sh"' nonzero \
    "+$checkout: cmake --build build/test --parallel $jobs" \
    "-ctest"

# After ctest's summary, why each test it skipped was skipped; then ctest's own status.
skip_lines=(
    ">stand-in ctest summary"
    ">"
    ">Skipped Grid.Reason: a population of one has nothing to rank"
    ">Skipped Run.TwoLines: the pause cannot be seen here: ptrace <refused> & \"denied\""
    ">Skipped Grid.NoReason: no reason given in its output"
    "\$Skipped ExitStatus: no reason given in its output"
    "!Run.Passes"
    "!NeedsFile"
)
check "test.sh says why each test was skipped" \
    'STUB_JUNIT="$FIXTURES/skips.xml" "$CHECKOUT/test.sh"' 0 "${skip_lines[@]}"
check "test.sh says why tests were skipped and ends with ctest's status when tests failed" \
    'STUB_JUNIT="$FIXTURES/skips.xml" STUB_CTEST_STATUS=8 "$CHECKOUT/test.sh"' 8 "${skip_lines[@]}"
check "test.sh adds nothing to a run that skipped nothing" \
    'STUB_JUNIT="$FIXTURES/none-skipped.xml" "$CHECKOUT/test.sh"' 0 \
    "\$stand-in ctest summary"
# On 2 cores the longest tests run last, for a while with nothing to show: test.sh says what it
# is waiting for. The stand-in falls silent for 3 s here, and the filter speaks after 1.
check "test.sh says which tests it is waiting for while ctest is silent" \
    'STUB_CTEST_SLOW=3 WAITING_FOR_SECONDS=1 "$CHECKOUT/test.sh"' 0 \
    ">1/2 Test  #8: Quick.One ....   Passed    0.01 sec" \
    ">(still running, and waited for: Slow.One)" \
    ">2/2 Test  #7: Slow.One ....   Passed    3.00 sec" \
    "!waited for: Quick.One"
# An earlier run's file is there; this ctest stops before writing its own.
check "test.sh prints no reasons, and ends with ctest's status, when ctest wrote no JUnit file" \
    'mkdir -p "$CHECKOUT/build/test" && cp "$FIXTURES/skips.xml" "$CHECKOUT/build/test/ctest-results.xml" &&
     STUB_CTEST_STATUS=9 "$CHECKOUT/test.sh"' 9 \
    "\$stand-in ctest summary"
check "test.sh says when the JUnit file cannot be read, and ends with ctest's status" \
    'STUB_JUNIT="$FIXTURES/cut-short.xml" STUB_CTEST_STATUS=8 "$CHECKOUT/test.sh"' 8 \
    "\$test.sh: the skipped tests' reasons could not be read from build/test/ctest-results.xml"

# A user who is not root is told one command, which fetches the package lists and installs
# what this command lacks with whatever else of run.sh's and test.sh's needs is missing.
check "run.sh without cmake stops for cmake alone and offers one install with test.sh's packages" \
    'rm "$STUBS/cmake" && STUB_UNINSTALLED="libgtest-dev libbenchmark-dev" "$CHECKOUT/run.sh"' nonzero \
    ">Missing packages: cmake" \
    ">Install them, and the rest of what ./run.sh and ./test.sh need, with:  sudo apt-get update && sudo apt-get install -y cmake libgtest-dev libbenchmark-dev" \
    "-apt-get" "-sudo" "-cooperation"
check "test.sh for a compiler that is not there adds g++, which run.sh needs" \
    'rm "$STUBS/clang++" "$STUBS/g++" && CXX=clang++ "$CHECKOUT/test.sh"' nonzero \
    ">Missing packages: clang" \
    ">Install them, and the rest of what ./run.sh and ./test.sh need, with:  sudo apt-get update && sudo apt-get install -y clang g++" \
    "-ctest"
check "test.sh without sudo names what it lacks once, all of it its own" \
    'rm "$STUBS/g++" "$STUBS/sudo" && STUB_UNINSTALLED=libgtest-dev "$CHECKOUT/test.sh"' nonzero \
    ">Missing packages: libgtest-dev g++" \
    ">Install them as root (this system has no sudo):  su -c 'apt-get update && apt-get install -y libgtest-dev g++'" \
    "-apt-get" "-ctest"
check "test.sh as root installs what it lacks and checks again" \
    'STUB_UID=0 STUB_UNINSTALLED="libgtest-dev" "$CHECKOUT/test.sh"' nonzero \
    "+apt-get update -q" \
    "+apt-get install -y -q --no-install-recommends libgtest-dev" \
    ">Still missing after apt-get install: libgtest-dev (apt-get's messages above say why)." \
    "-ctest"

if [ "$failures" -gt 0 ]; then
    echo "$failures case(s) failed" >&2
    exit 1
fi
