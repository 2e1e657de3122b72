# Shared by run-tests and run-demo: installs missing Debian packages.
KELDA_PACKAGES="build-essential cmake ninja-build libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev libsqlite3-dev postgresql libpq-dev"

ensure_packages() {
    local missing=()
    local p
    for p in $KELDA_PACKAGES ${KELDA_EXTRA_PACKAGES:-}; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        echo "== installing: ${missing[*]}"
        local sudo=""
        [ "$(id -u)" -ne 0 ] && sudo=sudo
        $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -q
        $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
    fi
}

# KELDA_JOBS overrides the job count (default: the processors this run may use).
build_jobs() {
    local n
    n=${KELDA_JOBS:-$(nproc 2>/dev/null || echo 2)}
    echo "$n"
}
