#!/usr/bin/env bash
# The archives as a user gets them. Makes them (scripts/package.sh), checks
# what each holds (and the Debian package with lintian), unpacks each into a
# fresh prefix and builds against that alone: the host project tests/consumer
# and the archive's own examples/ with find_package (for Windows through a
# toolchain that searches packages only in its root, as cross toolchains do,
# and Quillrun_DIR), on Linux the consumer a second time through pkg-config,
# and the README's C++ fragments. The consumer then talks to the unpacked
# `quillrun serve`, the example client to the example server; the Windows
# programs run under Wine. Each archive's Python wheel is installed into a
# fresh venv with no network (on Linux a Python host then talks to the
# archive's `quillrun serve`), and for Windows the C host is also built with
# the README's link line for a foreign toolchain.
# Presets may be named: scripts/test-packages.sh linux
set -euo pipefail

cd "$(dirname "$0")/.."
root=$(pwd)
presets=("$@")
[ "${#presets[@]}" -gt 0 ] || presets=(linux win32 win64)
scripts/package.sh "${presets[@]}" >/dev/null

packages=$root/build/packages
work=$(mktemp -d "${TMPDIR:-/tmp}/quillrun-packages.XXXXXX")
trap 'rm -rf "$work"' EXIT

fail() {
    echo "test-packages: $*" >&2
    exit 1
}

# The archive's base name and version, as CPack made them for the preset.
archive_name() {
    sed -n 's/^set(CPACK_PACKAGE_FILE_NAME "\(.*\)")$/\1/p' "build/$1/CPackConfig.cmake"
}
archive_version() {
    sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "build/$1/CPackConfig.cmake"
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

# check_host SERVER... -- HOST...: starts the server command, waits for it to
# say it listens, lets the host command exchange its messages, and waits for
# the server to end after its one client. @NAME@ in either command is a fresh
# pipe name; both run through the words in the array `runner`, if any.
runner=()
check_host() {
    local name="quillrun-package-$$-$RANDOM" word server=() host=() line listening=""
    for word in "$@"; do
        shift
        [ "$word" != -- ] || break
        server+=("${word//@NAME@/$name}")
    done
    for word in "$@"; do host+=("${word//@NAME@/$name}"); done
    exec {from_server}< <(exec timeout 120 "${runner[@]}" "${server[@]}" 2>&1)
    local server_pid=$!
    while IFS= read -r -t 60 -u "$from_server" line; do
        echo "  server | $line"
        if [[ $line == listening* ]]; then
            listening=1
            break
        fi
    done
    [ -n "$listening" ] || fail "${server[0]} did not listen"
    local host_status=0
    timeout 120 "${runner[@]}" "${host[@]}" || host_status=$?
    if [ "$host_status" -ne 0 ]; then
        kill "$server_pid" 2>/dev/null || true
    fi
    local server_status=0
    wait "$server_pid" || server_status=$?
    while IFS= read -r -t 10 -u "$from_server" line; do
        echo "  server | $line"
    done
    exec {from_server}<&-
    [ "$host_status" -eq 0 ] || fail "${host[0]} failed with status $host_status"
    [ "$server_status" -eq 0 ] || fail "${server[0]} ended with status $server_status"
}

# check_hosts PREFIX BUILD [EXE-SUFFIX]: the consumer and the C host against
# the prefix's `quillrun serve`, the example client against the example server.
check_hosts() {
    local prefix=$1 build=$2 exe=${3:-} host
    for host in consumer c_host; do
        check_host "$prefix/bin/quillrun$exe" serve @NAME@ --clients 1 -- "$build-consumer/$host$exe" @NAME@
    done
    check_host "$build-examples/echo_server$exe" @NAME@ 1 -- \
        "$build-examples/echo_client$exe" @NAME@ hello "" "two words"
}

# readme_source FILE: the README's C++ fragments, each as the body of a
# function, with the names they take for granted declared around them.
readme_source() {
    {
        cat <<'PROLOGUE'
#include <Quillrun.h>
#include <QuillrunOwned.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

namespace {
const unsigned char* data = nullptr;
const unsigned char* request = nullptr;
unsigned char* reply = nullptr;
int size = 0;
IProcessConnection* client = nullptr;
void use(const void*, std::size_t) {}
} // namespace
PROLOGUE
        awk '/^```cpp$/ { n++; print "void ReadmeFragment" n "() {"; inside = 1; next }
             inside && /^```$/ { print "}"; inside = 0; next }
             inside { print }' "$root/README.md"
        echo 'int main() { return 0; }'
    } >"$1"
    grep -q ReadmeFragment "$1" || fail "no C++ fragments in the README"
}
# host_cmake SOURCE BUILD-DIR [CMAKE-ARGS...]: configures and builds the host
# project SOURCE (tests/consumer, or an archive's examples/).
host_cmake() {
    local source=$1 build=$2
    shift 2
    cmake -S "$source" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_CXX_FLAGS="-Wall -Wextra -Wpedantic -Werror" "$@" >"$build.log" 2>&1 &&
        cmake --build "$build" >>"$build.log" 2>&1 || {
        cat "$build.log"
        fail "$source did not build ($*)"
    }
}

# check_pkg_config PREFIX PC-DIR BUILD [FLAGS...]: the consumer and the
# README's fragments built with the flags pkg-config gives, and FLAGS.
check_pkg_config() {
    local prefix=$1 pc_dir=$2 build=$3 flags
    shift 3
    flags=$(PKG_CONFIG_PATH="$pc_dir" pkg-config --cflags --libs quillrun) ||
        fail "pkg-config does not find quillrun in $pc_dir"
    readme_source "$build-readme.cpp"
    local source
    for source in "$root/tests/consumer/main.cpp" "$build-readme.cpp"; do
        # shellcheck disable=SC2086 # the flags are words
        g++ -std=c++17 -Wall -Wextra -Wpedantic -Werror "$source" "$@" $flags \
            -Wl,-rpath,"$(dirname "$pc_dir")" -o "$build-$(basename "$source" .cpp)" ||
            fail "$source did not build through pkg-config ($flags)"
    done
    echo "linux: consumer and README fragments built with pkg-config: $flags"
    check_host "$prefix/bin/quillrun" serve @NAME@ --clients 1 -- "$build-main" @NAME@

    flags=$(PKG_CONFIG_PATH="$pc_dir" pkg-config --cflags --libs quillrun-c) ||
        fail "pkg-config does not find quillrun-c in $pc_dir"
    # shellcheck disable=SC2086 # the flags are words
    gcc -std=c99 -Wall -Wextra -Wpedantic -Werror "$root/tests/consumer/c_host.c" "$@" $flags \
        -Wl,-rpath,"$(dirname "$pc_dir")" -o "$build-c-host" ||
        fail "the C host did not build through pkg-config ($flags)"
    echo "linux: C host built with pkg-config: $flags"
    check_host "$prefix/bin/quillrun" serve @NAME@ --clients 1 -- "$build-c-host" @NAME@
}

# check_python PREFIX WHEEL VENV: the wheel installed as the README says, into
# a fresh venv (no system site packages) with no network at all, and a
# Python host of it against the prefix's `quillrun serve`.
check_python() {
    local prefix=$1 wheel=$2 venv=$3
    [ -f "$wheel" ] || fail "no Python wheel at $wheel"
    /usr/bin/python3 -m venv "$venv" || fail "no venv at $venv"
    grep -qx 'include-system-site-packages = false' "$venv/pyvenv.cfg" ||
        fail "$venv sees the system's site packages"
    unshare --net "$venv/bin/pip" install --no-index --no-cache-dir --disable-pip-version-check \
        "$wheel" >"$venv.log" 2>&1 || {
        cat "$venv.log"
        fail "$wheel did not install offline into a fresh venv"
    }
    echo "python: $(grep -E '^Successfully installed' "$venv.log") from $(basename "$wheel"), offline"
    check_host "$prefix/bin/quillrun" serve @NAME@ --clients 1 -- \
        "$venv/bin/python" -I "$root/tests/consumer/python_host.py" @NAME@
}

# check_linux_prefix PREFIX LIBDIR BUILD [FLAGS...]: everything a Linux host
# builds against an unpacked archive (FLAGS for pkg-config's builds).
check_linux_prefix() {
    local prefix=$1 libdir=$2 build=$3
    shift 3
    host_cmake "$root/tests/consumer" "$build-consumer" -DCMAKE_PREFIX_PATH="$prefix"
    host_cmake "$prefix/share/doc/quillrun/examples" "$build-examples" -DCMAKE_PREFIX_PATH="$prefix"
    echo "linux: consumer and examples built with find_package against $prefix"
    check_hosts "$prefix" "$build"
    check_pkg_config "$prefix" "$libdir/pkgconfig" "$build" "$@"
}

test_linux() {
    local name prefix multiarch wheel_any
    name=$(archive_name linux)
    wheel_any=quillrun-$(archive_version linux)-py3-none-any.whl
    multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
    local shared=(include/Quillrun.h include/QuillrunOwned.h include/quillrun_c.h
        include/quillrun/win32_types.h
        include/quillrun/win32_errors.h include/quillrun/win32_cancel.h
        "share/quillrun/python/$wheel_any" share/doc/quillrun/README.md share/doc/quillrun/copyright share/doc/quillrun/changelog.gz
        share/doc/quillrun/examples/CMakeLists.txt share/doc/quillrun/examples/echo_server.cpp
        share/doc/quillrun/examples/echo_client.cpp share/man/man1/quillrun.1.gz bin/quillrun)
    tar -tzf "$packages/$name.tar.gz" | sed "s|^$name/||" >"$work/$name.txt"
    check_listing "$work/$name.txt" "${shared[@]}" \
        lib/libquillrun.so lib/libquillrun.so.0 lib/libquillrun_platform.so \
        lib/libquillrun_c.so lib/libquillrun_c.so.0 lib/pkgconfig/quillrun-c.pc \
        lib/cmake/Quillrun/QuillrunConfig.cmake lib/cmake/Quillrun/QuillrunConfigVersion.cmake \
        lib/pkgconfig/quillrun.pc

    local deb
    deb=$(ls "$packages"/quillrun_*_*.deb)
    dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./||' >"$work/deb.txt"
    check_listing "$work/deb.txt" "${shared[@]/#/usr/}" \
        "usr/lib/$multiarch/libquillrun.so.0" "usr/lib/$multiarch/libquillrun_platform.so.0" \
        "usr/lib/$multiarch/cmake/Quillrun/QuillrunConfig.cmake" \
        "usr/lib/$multiarch/pkgconfig/quillrun.pc" \
        "usr/lib/$multiarch/libquillrun_c.so.0" "usr/lib/$multiarch/pkgconfig/quillrun-c.pc"
    dpkg-deb -f "$deb" Depends | grep -q libstdc++ || fail "$deb declares no dependencies"
    local lint_status=0
    lintian --fail-on error "$deb" >"$work/lintian.txt" 2>&1 || lint_status=$?
    grep -v 'running with root privileges' "$work/lintian.txt" || true
    [ "$lint_status" -eq 0 ] || fail "lintian reports errors for $deb"
    echo "linux: $deb has no lintian errors"

    tar -xzf "$packages/$name.tar.gz" -C "$work"
    prefix=$work/$name
    check_linux_prefix "$prefix" "$prefix/lib" "$work/tgz"
    # Unpacked anywhere, the library is not where the system's loader looks.
    runner=(env QUILLRUN_C_LIBRARY="$prefix/lib/libquillrun_c.so.0")
    check_python "$prefix" "$prefix/share/quillrun/python/$wheel_any" "$work/tgz-venv"
    runner=()

    # The package's files under a root of their own. Where dpkg would put
    # them in the system's folders, the compiler is told of the folders, and
    # programs find the libraries through LD_LIBRARY_PATH. The package's
    # pkg-config file names /usr, whose include folder pkg-config leaves out.
    dpkg-deb -x "$deb" "$work/deb"
    prefix=$work/deb/usr
    local flags
    flags=$(PKG_CONFIG_PATH="$prefix/lib/$multiarch/pkgconfig" pkg-config --cflags quillrun)
    [ -z "${flags// /}" ] || fail "the package's quillrun.pc gives compiler flags: $flags"
    runner=(env LD_LIBRARY_PATH="$prefix/lib/$multiarch")
    check_linux_prefix "$prefix" "$prefix/lib/$multiarch" "$work/deb-host" \
        -isystem "$prefix/include" -L"$prefix/lib/$multiarch"
    check_python "$prefix" "$prefix/share/quillrun/python/$wheel_any" "$work/deb-venv"
    runner=()
}

# check_wheel_dlls WHEEL DLL...: a Windows wheel holds every DLL beside the
# package, where ctypes finds QuillrunC.dll and Windows its dependencies.
check_wheel_dlls() {
    local wheel=$1 dll listing
    shift
    [ -f "$wheel" ] || fail "no Python wheel at $wheel"
    listing=$(/usr/bin/python3 -m zipfile -l "$wheel")
    for dll in "$@"; do
        grep -qF "quillrun/$dll " <<<"$listing" || fail "$dll missing from $wheel"
    done
}

# check_foreign_link PREFIX CC BUILD: the C host built with the README's line
# for a toolchain of another runtime than the library's, with a static
# runtime, then run under Wine beside the archive's DLLs.
check_foreign_link() {
    local prefix=$1 cc=$2 build=$3 line
    line=$(grep -E "^$cc " "$root/README.md" | head -n 1)
    [ -n "$line" ] || fail "the README gives no link line for $cc"
    mkdir -p "$build"
    line=${line//host.c/$root/tests/consumer/c_host.c}
    line=${line//host.exe/$build/c_host.exe}
    (q=$prefix && eval "$line -Wall -Wextra -Wpedantic -Werror") ||
        fail "the README's link line for $cc did not build: $line"
    cp "$prefix"/bin/*.dll "$build/"
    echo "$cc: C host built with the README's line"
    check_host "$prefix/bin/quillrun.exe" serve @NAME@ --clients 1 -- "$build/c_host.exe" @NAME@
}

# test_windows PRESET TOOLCHAIN GCC-RUNTIME-DLL FOREIGN-CC WHEEL-TAG [WINE-RUN-ARGS...]
test_windows() {
    local preset=$1 toolchain=$2 gcc_dll=$3 foreign_cc=$4 wheel_tag=$5 name prefix wheel
    shift 5
    name=$(archive_name "$preset")
    wheel=quillrun-$(archive_version "$preset")-py3-none-$wheel_tag.whl
    cmake -E tar tf "$packages/$name.zip" | sed "s|^$name/||" >"$work/$name.txt"
    check_listing "$work/$name.txt" README.md bin/Quillrun.dll bin/quillrun.exe \
        "bin/$gcc_dll" bin/libstdc++-6.dll bin/libwinpthread-1.dll \
        include/Quillrun.h include/QuillrunOwned.h lib/libQuillrun.dll.a \
        bin/QuillrunC.dll include/quillrun_c.h lib/libQuillrunC.dll.a \
        lib/cmake/Quillrun/QuillrunConfig.cmake lib/cmake/Quillrun/QuillrunConfigVersion.cmake \
        "cmake/$toolchain" cmake/toolchain-mingw.cmake cmake/wine-run.sh \
        examples/CMakeLists.txt examples/echo_server.cpp examples/echo_client.cpp "python/$wheel"

    prefix=$work/$name
    check_wheel_dlls "$prefix/python/$wheel" QuillrunC.dll Quillrun.dll "$gcc_dll" \
        libstdc++-6.dll libwinpthread-1.dll
    # No Python for Windows here: pip installs the wheel as for that
    # platform, offline, and puts the DLLs beside the package.
    unshare --net /usr/bin/python3 -m pip install --no-index --no-cache-dir --no-deps \
        --disable-pip-version-check --platform "$wheel_tag" --only-binary=:all: \
        --target "$work/$preset-site" "$prefix/python/$wheel" >"$work/$preset-venv.log" 2>&1 || {
        cat "$work/$preset-venv.log"
        fail "$wheel did not install offline"
    }
    [ -f "$work/$preset-site/quillrun/QuillrunC.dll" ] || fail "$wheel put no QuillrunC.dll beside the package"
    echo "$preset: $wheel carries the DLLs beside the package and installs offline"
    # With both Windows archives to test, the other one comes first in the
    # search path: find_package must pass over it for the one whose pointer
    # width matches the host's.
    local search=$prefix other
    for other in "${windows_prefixes[@]}"; do
        [ "$other" = "$prefix" ] || search="$other;$search"
    done
    host_cmake "$root/tests/consumer" "$work/$preset-consumer" \
        -DCMAKE_TOOLCHAIN_FILE="$prefix/cmake/$toolchain" -DCMAKE_PREFIX_PATH="$search"
    grep -F "Quillrun_DIR:PATH=$prefix/" "$work/$preset-consumer/CMakeCache.txt" >/dev/null ||
        fail "$preset: find_package took $(grep Quillrun_DIR "$work/$preset-consumer/CMakeCache.txt")"
    echo "$preset: consumer built with find_package ($search) and the archive's $toolchain"
    # The archive's toolchain as a host's cross build would use it: packages
    # are searched only under the toolchain's root, so Quillrun_DIR says
    # where ours is.
    cat >"$work/$preset-host-toolchain.cmake" <<TOOLCHAIN
include("$prefix/cmake/$toolchain")
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
TOOLCHAIN
    host_cmake "$prefix/examples" "$work/$preset-examples" \
        -DCMAKE_TOOLCHAIN_FILE="$work/$preset-host-toolchain.cmake" \
        -DQuillrun_DIR="$prefix/lib/cmake/Quillrun"
    readme_source "$work/$preset-readme.cpp"
    local triplet
    triplet=$(sed -n 's/^set(QUILLRUN_MINGW_PROCESSOR \(.*\))$/\1/p' "$prefix/cmake/$toolchain")-w64-mingw32
    "$triplet-g++-posix" -std=c++17 -Wall -Wextra -Wpedantic -Werror \
        -I"$prefix/include" "$work/$preset-readme.cpp" -L"$prefix/lib" -lQuillrun \
        -o "$work/$preset-readme.exe" || fail "the README's fragments did not build for $preset"
    echo "$preset: examples and README fragments built with the archive's toolchain and Quillrun_DIR"
    # Wine's server and session helpers start away from the server's output,
    # which is read to its end; the prefix must run the archive's programs.
    wineserver -p </dev/null >/dev/null 2>&1 || true
    "$root/cmake/wine-run.sh" "$@" cmd /c exit >/dev/null || fail "$preset: Wine does not start"
    runner=(env WINEDEBUG=-all wine)
    check_hosts "$prefix" "$work/$preset" .exe
    check_foreign_link "$prefix" "$foreign_cc" "$work/$preset-foreign"
    runner=()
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
    win32) test_windows win32 toolchain-mingw-i686.cmake libgcc_s_dw2-1.dll \
        i686-w64-mingw32-gcc-win32 win32 ;;
    win64) test_windows win64 toolchain-mingw-x86_64.cmake libgcc_s_seh-1.dll \
        x86_64-w64-mingw32-gcc win_amd64 --win64 ;;
    *) fail "no archives for preset $preset (linux, win32, win64)" ;;
    esac
done
echo "test-packages: passed (${presets[*]})"
