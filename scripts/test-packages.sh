#!/usr/bin/env bash
# The archives as a user gets them. Makes them (scripts/package.sh), checks
# what each holds, unpacks it into a temporary prefix and builds the host
# project tests/consumer against that alone: with find_package, and on Linux
# a second time through pkg-config. Each host then talks to the unpacked
# `quillrun serve`; the Windows programs run under Wine.
# Presets may be named: scripts/test-packages.sh linux
set -euo pipefail

cd "$(dirname "$0")/.."
root=$(pwd)
presets=("$@")
[ "${#presets[@]}" -gt 0 ] || presets=(linux win32)
scripts/package.sh "${presets[@]}" >/dev/null

packages=$root/build/packages
work=$(mktemp -d "${TMPDIR:-/tmp}/quillrun-packages.XXXXXX")
trap 'rm -rf "$work"' EXIT

fail() {
    echo "test-packages: $*" >&2
    exit 1
}

# The archive's base name, as CPack made it for the preset.
archive_name() {
    sed -n 's/^set(CPACK_PACKAGE_FILE_NAME "\(.*\)")$/\1/p' "build/$1/CPackConfig.cmake"
}

# check_listing LISTING REQUIRED...: every required path is in the listing,
# and nothing of the tests, the benchmarks or their libraries is.
check_listing() {
    local listing=$1 path
    shift
    for path in "$@"; do
        grep -qxF "$path" "$listing" || fail "$path missing from $(basename "$listing" .txt)"
    done
    if grep -iE 'test|bench|gtest|gmock' "$listing"; then
        fail "tests or benchmarks in $(basename "$listing" .txt)"
    fi
}

# check_host HOST SERVER [RUNNER...]: starts `SERVER serve NAME --clients 1`,
# waits for it to listen, lets HOST NAME exchange its message, and waits for
# the server to end after its one client.
check_host() {
    local host=$1 server=$2
    shift 2
    local name="quillrun-consumer-$$-$RANDOM" line listening=""
    exec {from_server}< <(exec timeout 120 "$@" "$server" serve "$name" --clients 1 2>&1)
    local server_pid=$!
    while IFS= read -r -t 60 -u "$from_server" line; do
        echo "  server | $line"
        if [[ $line == listening* ]]; then
            listening=1
            break
        fi
    done
    [ -n "$listening" ] || fail "$server did not listen"
    local host_status=0
    timeout 120 "$@" "$host" "$name" || host_status=$?
    if [ "$host_status" -ne 0 ]; then
        kill "$server_pid" 2>/dev/null || true
    fi
    local server_status=0
    wait "$server_pid" || server_status=$?
    while IFS= read -r -t 10 -u "$from_server" line; do
        echo "  server | $line"
    done
    exec {from_server}<&-
    [ "$host_status" -eq 0 ] || fail "$host failed with status $host_status"
    [ "$server_status" -eq 0 ] || fail "$server ended with status $server_status"
}

consumer_cmake() { # consumer_cmake BUILD-DIR PREFIX [CMAKE-ARGS...]
    local build=$1 prefix=$2
    shift 2
    cmake -S "$root/tests/consumer" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_PREFIX_PATH="$prefix" "$@" >"$build.log" 2>&1 &&
        cmake --build "$build" >>"$build.log" 2>&1 || {
        cat "$build.log"
        fail "the consumer did not build against $prefix"
    }
}

test_linux() {
    local name prefix
    name=$(archive_name linux)
    tar -tzf "$packages/$name.tar.gz" | sed "s|^$name/||" >"$work/$name.txt"
    check_listing "$work/$name.txt" bin/quillrun include/Quillrun.h include/quillrun/win32_types.h \
        lib/libquillrun.so lib/libquillrun.so.0 lib/libquillrun_platform.so \
        lib/cmake/Quillrun/QuillrunConfig.cmake lib/cmake/Quillrun/QuillrunConfigVersion.cmake \
        lib/pkgconfig/quillrun.pc
    local deb
    deb=$(ls "$packages"/quillrun_*_*.deb)
    dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./||' >"$work/deb.txt"
    check_listing "$work/deb.txt" usr/bin/quillrun usr/include/Quillrun.h usr/lib/libquillrun.so.0 \
        usr/lib/cmake/Quillrun/QuillrunConfig.cmake usr/lib/pkgconfig/quillrun.pc
    dpkg-deb -f "$deb" Depends | grep -q libstdc++ || fail "$deb declares no dependencies"

    tar -xzf "$packages/$name.tar.gz" -C "$work"
    prefix=$work/$name
    consumer_cmake "$work/consumer-linux" "$prefix"
    echo "linux: consumer built with find_package"
    check_host "$work/consumer-linux/consumer" "$prefix/bin/quillrun"

    local flags
    flags=$(PKG_CONFIG_PATH=$prefix/lib/pkgconfig pkg-config --cflags --libs quillrun) ||
        fail "pkg-config does not find quillrun in $prefix"
    # shellcheck disable=SC2086 # the flags are words
    g++ -std=c++17 -Wall -Wextra -Wpedantic -Werror "$root/tests/consumer/main.cpp" $flags \
        -Wl,-rpath,"$prefix/lib" -o "$work/consumer-pkg-config" ||
        fail "the consumer did not build through pkg-config ($flags)"
    echo "linux: consumer built with pkg-config: $flags"
    check_host "$work/consumer-pkg-config" "$prefix/bin/quillrun"
}

# test_windows PRESET TOOLCHAIN GCC-RUNTIME-DLL [WINE-RUN-ARGS...]
test_windows() {
    local preset=$1 toolchain=$2 gcc_dll=$3 name prefix
    shift 3
    name=$(archive_name "$preset")
    cmake -E tar tf "$packages/$name.zip" | sed "s|^$name/||" >"$work/$name.txt"
    check_listing "$work/$name.txt" README.md bin/Quillrun.dll bin/quillrun.exe \
        "bin/$gcc_dll" bin/libstdc++-6.dll bin/libwinpthread-1.dll \
        include/Quillrun.h lib/libQuillrun.dll.a \
        lib/cmake/Quillrun/QuillrunConfig.cmake lib/cmake/Quillrun/QuillrunConfigVersion.cmake

    prefix=$work/$name
    # With both Windows archives to test, the other one comes first in the
    # search path: find_package must pass over it for the one whose pointer
    # width matches the host's.
    local search=$prefix other
    for other in "${windows_prefixes[@]}"; do
        [ "$other" = "$prefix" ] || search="$other;$search"
    done
    consumer_cmake "$work/consumer-$preset" "$search" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/$toolchain"
    grep -F "Quillrun_DIR:PATH=$prefix/" "$work/consumer-$preset/CMakeCache.txt" >/dev/null ||
        fail "$preset: find_package took $(grep Quillrun_DIR "$work/consumer-$preset/CMakeCache.txt")"
    echo "$preset: consumer built with find_package ($search) and $toolchain"
    # Wine's server and session helpers start away from the server's output,
    # which is read to its end; the prefix must run the archive's programs.
    wineserver -p </dev/null >/dev/null 2>&1 || true
    "$root/cmake/wine-run.sh" "$@" cmd /c exit >/dev/null || fail "$preset: Wine does not start"
    check_host "$work/consumer-$preset/consumer.exe" "$prefix/bin/quillrun.exe" env WINEDEBUG=-all wine
}

windows_prefixes=()
for preset in "${presets[@]}"; do
    case "$preset" in
    win32 | win64)
        name=$(archive_name "$preset")
        (cd "$work" && cmake -E tar xf "$packages/$name.zip")
        windows_prefixes+=("$work/$name")
        ;;
    esac
done
for preset in "${presets[@]}"; do
    case "$preset" in
    linux) test_linux ;;
    win32) test_windows win32 toolchain-mingw-i686.cmake libgcc_s_dw2-1.dll ;;
    win64) test_windows win64 toolchain-mingw-x86_64.cmake libgcc_s_seh-1.dll --win64 ;;
    *) fail "no archives for preset $preset (linux, win32, win64)" ;;
    esac
done
echo "test-packages: passed (${presets[*]})"
