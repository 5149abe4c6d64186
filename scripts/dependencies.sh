# Sourced by run.sh, test.sh and check.sh: makes sure the Debian packages a command needs are there.
# As root it installs what is missing; anyone else gets the exact apt-get line to run.

package_present() {
    case "$1" in
        cmake | make | g++ | python3 | valgrind | clang-tidy | clang-format)
            command -v "$1" >/dev/null 2>&1
            ;;
        *)
            # Libraries can only be asked of dpkg; elsewhere CMake reports what it cannot find.
            if ! command -v dpkg-query >/dev/null 2>&1; then
                return 0
            fi
            dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
            ;;
    esac
}

require_packages() {
    local missing=() package
    for package in "$@"; do
        package_present "$package" || missing+=("$package")
    done
    if [ "${#missing[@]}" -eq 0 ]; then
        return 0
    fi
    if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1; then
        echo "Installing missing packages: ${missing[*]}"
        apt-get update -qq
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
    else
        echo "Missing packages: ${missing[*]}. Install them with:" >&2
        echo "  sudo apt-get install -y ${missing[*]}" >&2
        exit 1
    fi
}

build_jobs() {
    nproc 2>/dev/null || echo 2
}
