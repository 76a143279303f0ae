#!/usr/bin/env bash
# Makes the release archives in build/packages: from the win32 and win64
# presets the ZIPs for 32-bit and 64-bit Windows, from the linux preset the
# tarball and, from a build of it for /usr (Debian's folders), the Debian
# package. Builds what they hold first.
# Presets may be named, and the build's jobs counted:
#   scripts/package.sh [-j JOBS] [PRESET...]      e.g. scripts/package.sh -j 4 linux
set -euo pipefail

jobs=()
if [ "${1:-}" = "-j" ]; then
    [ -n "${2:-}" ] || { echo "package: -j takes a number of jobs" >&2; exit 2; }
    jobs=(--parallel "$2")
    shift 2
fi

cd "$(dirname "$0")/.."
scripts/setup.sh >/dev/null

# PRESET BUILD-DIR GENERATOR [CMAKE-ARGS...]: one archive per line.
archives=(
    "linux build/linux TGZ"
    "linux build/linux-deb DEB -DCMAKE_INSTALL_PREFIX=/usr -DQUILLRUN_DEBIAN_PACKAGES=ON -DQUILLRUN_BUILD_TESTS=OFF -DQUILLRUN_BUILD_BENCH=OFF"
    "win32 build/win32 ZIP"
    "win64 build/win64 ZIP"
)

presets=("$@")
[ "${#presets[@]}" -gt 0 ] || presets=(linux win32 win64)
out=build/packages
mkdir -p "$out"

for preset in "${presets[@]}"; do
    found=""
    for archive in "${archives[@]}"; do
        read -r name build generator args <<<"$archive"
        [ "$name" = "$preset" ] || continue
        found=1
        # shellcheck disable=SC2086 # the arguments are words
        cmake --preset "$preset" -B "$build" ${args:-} >/dev/null
        cmake --build "$build" --target quillrun_installed ${jobs[@]+"${jobs[@]}"}
        log=$build-cpack-$generator.log
        status=0
        cpack --config "$build/CPackConfig.cmake" -G "$generator" -B "$out" >"$log" 2>&1 || status=$?
        # CPack's staging folder is no release archive.
        rm -rf "$out/_CPack_Packages"
        if [ "$status" -ne 0 ]; then
            cat "$log" >&2
            echo "package: cpack failed for $preset ($generator)" >&2
            exit 1
        fi
        grep -E '^CPack: - package' "$log"
    done
    if [ -z "$found" ]; then
        echo "package: no archives for preset $preset (linux, win32, win64)" >&2
        exit 2
    fi
done
