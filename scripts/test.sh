#!/usr/bin/env bash
# Builds and tests every preset: Linux natively, Linux under AddressSanitizer
# and UndefinedBehaviorSanitizer, Linux under ThreadSanitizer, the fuzz
# targets for a short run each, and the Windows cross builds (32-bit and
# 64-bit) under Wine.
# Prints one summary line per preset; exits non-zero if any failed.
set -uo pipefail

cd "$(dirname "$0")/.."
scripts/setup.sh || exit 1

presets=(${QUILLRUN_PRESETS:-linux linux-sanitize linux-tsan linux-fuzz win32 win64})
declare -A result
status=0

# Many short Wine processes: one persistent server makes each start cheap.
wineserver -p </dev/null >/dev/null 2>&1 || true

for preset in "${presets[@]}"; do
    echo "=== $preset ==="
    log="build/$preset-ctest.log"
    mkdir -p build
    rm -f "$log"
    # ctest's exit status decides (a preset that finds no tests fails too);
    # its last count line is the summary.
    if cmake --preset "$preset" >/dev/null &&
        cmake --build --preset "$preset" &&
        ctest --preset "$preset" --no-tests=error 2>&1 | tee "$log"; then
        result[$preset]="passed: $(grep -E 'tests passed' "$log" | tail -1)"
    else
        counts=$(grep -E 'tests passed|tests failed' "$log" 2>/dev/null | tail -1)
        result[$preset]="FAILED: ${counts:-did not build or test}"
        status=1
    fi
done

# The archives, and a host built against each alone (tests/consumer).
package_presets=()
for preset in "${presets[@]}"; do
    case "$preset" in linux | win32 | win64) package_presets+=("$preset") ;; esac
done
if [ "${#package_presets[@]}" -gt 0 ]; then
    echo "=== packages ==="
    if scripts/test-packages.sh "${package_presets[@]}"; then
        result[packages]="passed: ${package_presets[*]}"
    else
        result[packages]="FAILED: ${package_presets[*]}"
        status=1
    fi
    presets+=(packages)
fi

wineserver -k >/dev/null 2>&1 || true

echo
echo "=== summary ==="
for preset in "${presets[@]}"; do
    printf '%-16s %s\n' "$preset" "${result[$preset]}"
done
exit $status
