# Shared by the quick-start commands: where things are, and the packages a
# fresh Debian machine may lack.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}

# Install the Debian packages named that are not installed yet: with apt-get
# when running as root, otherwise print the command to run and stop.
ensure_packages() {
    local missing=()
    local pkg
    for pkg in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
            missing+=("$pkg")
        fi
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -eq 0 ]; then
        echo "installing: ${missing[*]}" >&2
        DEBIAN_FRONTEND=noninteractive apt-get update -q >&2
        DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}" >&2
    else
        echo "missing packages; run:" >&2
        echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
        exit 1
    fi
}

BUILD_PACKAGES=(cmake make g++ pkg-config libssl-dev libmd-dev libzstd-dev python3 scdoc)

# Configure and build one tree: configure_build DIR [cmake options...]
configure_build() {
    local dir=$1
    shift
    cmake -S "$ROOT" -B "$dir" -DSKORVA_WERROR=ON "$@" >/dev/null
    cmake --build "$dir" -j "$JOBS"
}
