# shellcheck shell=bash
# Sourced by run.sh, test.sh, check.sh, web/build.sh and benchmarks/count-instructions.sh: makes sure the
# Debian packages a command needs are there, and that the build folder inside the checkout
# can be written. As root it installs what is missing and checks again; anyone else is told
# the one command that installs it, with the rest of what run.sh and test.sh need.

# The command a package provides, where a command tells whether it is installed.
package_command() {
    case "$1" in
        cmake | make | python3 | valgrind | clang-tidy | clang-format) echo "$1" ;;
        g++*) echo "$1" ;;
        clang | clang-[0-9]*) echo "clang++${1#clang}" ;;
        pyflakes3 | chromium | npm) echo "$1" ;;
        emscripten) echo em++ ;;
        binaryen) echo wasm-opt ;;
        nodejs) echo node ;;
        iproute2) echo ip ;;
        *) echo "" ;;
    esac
}

package_present() {
    local command
    command=$(package_command "$1")
    if [ -n "$command" ]; then
        command -v "$command" >/dev/null 2>&1
        return
    fi
    # Libraries can only be asked of dpkg; elsewhere CMake reports what it cannot find.
    if ! command -v dpkg-query >/dev/null 2>&1; then
        return 0
    fi
    dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

missing_packages() {
    local package missing=()
    for package in "$@"; do
        package_present "$package" || missing+=("$package")
    done
    echo "${missing[*]}"
}

require_packages() {
    local missing
    missing=$(missing_packages "$@")
    [ -z "$missing" ] && return 0
    if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1; then
        echo "Installing missing packages: $missing"
        # apt-get's own messages stay visible: they say why a package could not be had.
        apt-get update -q || true
        # shellcheck disable=SC2086 # one word per package
        DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $missing || true
        missing=$(missing_packages "$@")
        [ -z "$missing" ] && return 0
        echo "Still missing after apt-get install: $missing (apt-get's messages above say why)." >&2
        exit 1
    fi
    echo "Missing packages: $missing" >&2
    if ! command -v apt-get >/dev/null 2>&1; then
        echo "This is not a Debian or Ubuntu system: install your system's packages of the same names." >&2
        exit 1
    fi
    # One command for all that is missing of what ./run.sh and ./test.sh need, so that whoever
    # starts with run.sh is not sent back to install test.sh's packages; it fetches the package
    # lists first, which a fresh system may not have.
    local install package what=them
    read -r -a install <<<"$missing"
    # shellcheck disable=SC2046 # one word per package
    for package in $(missing_packages $(everyday_packages)); do
        [[ " ${install[*]} " == *" $package "* ]] || install+=("$package")
    done
    if [ "${install[*]}" != "$missing" ]; then
        what="them, and the rest of what ./run.sh and ./test.sh need,"
    fi
    if command -v sudo >/dev/null 2>&1; then
        echo "Install $what with:  sudo apt-get update && sudo apt-get install -y ${install[*]}" >&2
    else
        echo "Install $what as root (this system has no sudo):  su -c 'apt-get update && apt-get install -y ${install[*]}'" >&2
    fi
    exit 1
}

# What ./run.sh and ./test.sh need between them.
everyday_packages() {
    echo cmake make g++ python3 libgtest-dev libbenchmark-dev
}

# The Debian package of a C++ compiler command: g++, g++-12, clang++, clang++-19, ...
compiler_package() {
    local name
    name=$(basename "$1")
    case "$name" in
        clang++*) echo "clang${name#clang++}" ;;
        g++*) echo "$name" ;;
        *) echo "" ;;
    esac
}

# The build goes inside the checkout; without the right to write there, CMake would print a
# page of errors instead of this one line.
require_writable_build_folder() {
    if ! mkdir -p build 2>/dev/null || [ ! -w build ]; then
        echo "Cannot write $(pwd)/build: the build goes inside the checkout. Clone it into a folder you can write, or run this as its owner." >&2
        exit 1
    fi
}

build_jobs() {
    nproc 2>/dev/null || echo 2
}
