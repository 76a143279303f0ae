#!/usr/bin/env bash
# Makes the release archives in build/packages: from the win32 and win64
# presets the ZIPs for 32-bit and 64-bit Windows, from the linux preset the
# Debian package and the tarball.
# Builds what they hold first. Presets may be named: scripts/package.sh linux
set -euo pipefail

cd "$(dirname "$0")/.."
scripts/setup.sh >/dev/null

presets=("$@")
[ "${#presets[@]}" -gt 0 ] || presets=(linux win32)
out=build/packages
mkdir -p "$out"

for preset in "${presets[@]}"; do
    case "$preset" in
    linux | win32 | win64) ;;
    *) echo "package: no archives for preset $preset (linux, win32, win64)" >&2; exit 2 ;;
    esac
    cmake --preset "$preset" >/dev/null
    # The tool depends on everything else the archives hold.
    cmake --build --preset "$preset" --target quillrun
    log=build/$preset-cpack.log
    if ! cpack --config "build/$preset/CPackConfig.cmake" -B "$out" >"$log" 2>&1; then
        cat "$log" >&2
        echo "package: cpack failed for $preset" >&2
        exit 1
    fi
    grep -E '^CPack: - package' "$log"
done
