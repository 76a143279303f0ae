#!/usr/bin/env bash
# Installs everything the build, the tests and the demo need, from Debian's
# packages. Idempotent: when everything is present it only checks and ends.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

packages=(
    cmake ninja-build g++ git ca-certificates curl
    googletest libbenchmark-dev libcli11-dev
    libzmq3-dev libnng-dev
    g++-mingw-w64-i686-posix binutils-mingw-w64-i686
    g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
    wine wine32:i386 wine64
    clang-format
    dpkg-dev file pkgconf help2man lintian mmdebstrap
    clang libclang-rt-14-dev
    gcc-mingw-w64-i686-win32 gcc-mingw-w64-x86-64-win32
    python3 python3-pytest python3-pip python3-setuptools python3-wheel
)

if ! dpkg --print-foreign-architectures | grep -qx i386; then
    as_root dpkg --add-architecture i386
    need_update=1
fi

missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$package")
    fi
done
if [ "${#missing[@]}" -gt 0 ] || [ -n "${need_update:-}" ]; then
    echo "setup: installing ${missing[*]:-(package lists)}"
    as_root apt-get update -qq
    if [ "${#missing[@]}" -gt 0 ]; then
        as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
            "${missing[@]}" >/dev/null
    fi
fi

# An unprivileged account for the tests that open a pipe as another user.
if ! id quillrun-test >/dev/null 2>&1; then
    as_root useradd --system --no-create-home --shell /usr/sbin/nologin quillrun-test
fi

# Google Benchmark's sources, for the Windows cross build of the benchmarks.
if [ -x "$here/fetch-benchmark-source.sh" ]; then
    "$here/fetch-benchmark-source.sh"
fi

echo "setup: ready"
