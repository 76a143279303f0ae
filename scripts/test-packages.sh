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
# the README's link line for a foreign toolchain. Then the README's other
# way: a plain build of each preset (the default target only),
# `cmake --install` into a prefix, and the consumer built against that
# prefix and run.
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
# project SOURCE (tests/consumer, or an archive's examples/). Builds here and
# in build_pkg_config_hosts run through the words in the array `builder`.
builder=()
host_cmake() {
    local source=$1 build=$2
    shift 2
    "${builder[@]}" cmake -S "$source" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_CXX_FLAGS="-Wall -Wextra -Wpedantic -Werror" "$@" >"$build.log" 2>&1 &&
        "${builder[@]}" cmake --build "$build" >>"$build.log" 2>&1 || {
        cat "$build.log"
        fail "$source did not build ($*)"
    }
}

# build_pkg_config_hosts PC-DIR BUILD [FLAGS...]: the consumer, the C host
# and the README's fragments built with the flags pkg-config gives, and FLAGS.
build_pkg_config_hosts() {
    local pc_dir=$1 build=$2 flags source
    shift 2
    flags=$("${builder[@]}" env PKG_CONFIG_PATH="$pc_dir" pkg-config --cflags --libs quillrun) ||
        fail "pkg-config does not find quillrun in $pc_dir"
    readme_source "$build-readme.cpp"
    for source in "$root/tests/consumer/main.cpp" "$build-readme.cpp"; do
        # shellcheck disable=SC2086 # the flags are words
        "${builder[@]}" g++ -std=c++17 -Wall -Wextra -Wpedantic -Werror "$source" "$@" $flags \
            -o "$build-$(basename "$source" .cpp)" ||
            fail "$source did not build through pkg-config ($flags)"
    done
    echo "linux: consumer and README fragments built with pkg-config: $flags"

    flags=$("${builder[@]}" env PKG_CONFIG_PATH="$pc_dir" pkg-config --cflags --libs quillrun-c) ||
        fail "pkg-config does not find quillrun-c in $pc_dir"
    # shellcheck disable=SC2086 # the flags are words
    "${builder[@]}" gcc -std=c99 -Wall -Wextra -Wpedantic -Werror "$root/tests/consumer/c_host.c" \
        "$@" $flags -o "$build-c-host" ||
        fail "the C host did not build through pkg-config ($flags)"
    echo "linux: C host built with pkg-config: $flags"
}

# check_pkg_config_hosts PREFIX BUILD: what build_pkg_config_hosts built,
# against the prefix's `quillrun serve`.
check_pkg_config_hosts() {
    local prefix=$1 build=$2 host
    for host in main c-host; do
        check_host "$prefix/bin/quillrun" serve @NAME@ --clients 1 -- "$build-$host" @NAME@
    done
}

# check_python PREFIX WHEEL VENV: the wheel installed as the README says, into
# a fresh venv (no system site packages) with no network at all, and a
# Python host of it against the prefix's `quillrun serve`. The venv is made
# through `builder`, the host run through `runner`.
check_python() {
    local prefix=$1 wheel=$2 venv=$3
    "${builder[@]}" test -f "$wheel" || fail "no Python wheel at $wheel"
    "${builder[@]}" /usr/bin/python3 -m venv "$venv" || fail "no venv at $venv"
    grep -qx 'include-system-site-packages = false' "$venv/pyvenv.cfg" ||
        fail "$venv sees the system's site packages"
    "${builder[@]}" unshare --net "$venv/bin/pip" install --no-index --no-cache-dir --disable-pip-version-check \
        "$wheel" >"$venv.log" 2>&1 || {
        cat "$venv.log"
        fail "$wheel did not install offline into a fresh venv"
    }
    echo "python: $(grep -E '^Successfully installed' "$venv.log") from $(basename "$wheel"), offline"
    check_host "$prefix/bin/quillrun" serve @NAME@ --clients 1 -- \
        "$venv/bin/python" -I "$root/tests/consumer/python_host.py" @NAME@
}

# build_linux_hosts PREFIX LIBDIR EXAMPLES BUILD [FLAGS...]: everything a
# Linux host builds against an installed tree (FLAGS for pkg-config's builds).
build_linux_hosts() {
    local prefix=$1 libdir=$2 examples=$3 build=$4
    shift 4
    host_cmake "$root/tests/consumer" "$build-consumer" -DCMAKE_PREFIX_PATH="$prefix"
    host_cmake "$examples" "$build-examples" -DCMAKE_PREFIX_PATH="$prefix"
    echo "linux: consumer and examples built with find_package against $prefix"
    build_pkg_config_hosts "$libdir/pkgconfig" "$build" "$@"
}

# check_linux_prefix PREFIX LIBDIR BUILD: everything a Linux host builds
# against an unpacked archive, run against the archive's tool; the programs
# find the libraries through their run path.
check_linux_prefix() {
    local prefix=$1 libdir=$2 build=$3
    build_linux_hosts "$prefix" "$libdir" "$prefix/share/doc/quillrun/examples" "$build" \
        -Wl,-rpath,"$libdir"
    check_hosts "$prefix" "$build"
    check_pkg_config_hosts "$prefix" "$build"
}

# deb_file PACKAGE: the path of the Debian package of that name.
deb_file() {
    local file
    file=$(ls "$packages/$1"_*_*.deb 2>/dev/null) || fail "no Debian package $1 in $packages"
    echo "$file"
}

# check_debian_listings VERSION MULTIARCH: each package holds its part (and
# check_listing: nothing of the tests), with its copyright and changelog.
check_debian_listings() {
    local version=$1 lib=usr/lib/$2 package
    local -A parts=(
        [libquillrun0]="$lib/libquillrun.so.0 $lib/libquillrun_platform.so.0 $lib/libquillrun_c.so.0"
        [libquillrun-dev]="usr/include/Quillrun.h usr/include/QuillrunOwned.h usr/include/quillrun_c.h
            usr/include/QuillrunFrames.h usr/include/quillrun/win32_read.h
            usr/include/quillrun/win32_types.h usr/include/quillrun/win32_errors.h
            usr/include/quillrun/win32_cancel.h $lib/libquillrun.so $lib/libquillrun_platform.so
            $lib/libquillrun_c.so $lib/cmake/Quillrun/QuillrunConfig.cmake
            $lib/cmake/Quillrun/QuillrunConfigVersion.cmake $lib/pkgconfig/quillrun.pc
            $lib/pkgconfig/quillrun-c.pc usr/share/doc/libquillrun-dev/README.md
            usr/share/doc/libquillrun-dev/examples/CMakeLists.txt
            usr/share/doc/libquillrun-dev/examples/echo_server.cpp
            usr/share/doc/libquillrun-dev/examples/echo_client.cpp
            usr/share/quillrun/python/quillrun-$version-py3-none-any.whl"
        [quillrun]="usr/bin/quillrun usr/share/man/man1/quillrun.1.gz usr/share/doc/quillrun/README.md"
        [python3-quillrun]="usr/lib/python3/dist-packages/quillrun/__init__.py
            usr/lib/python3/dist-packages/quillrun/py.typed
            usr/lib/python3/dist-packages/quillrun-$version.dist-info/METADATA"
    )
    for package in "${!parts[@]}"; do
        dpkg-deb -c "$(deb_file "$package")" | awk '{print $6}' | sed 's|^\./||' >"$work/$package.txt"
        # shellcheck disable=SC2086 # the paths are words
        check_listing "$work/$package.txt" ${parts[$package]} \
            "usr/share/doc/$package/copyright" "usr/share/doc/$package/changelog.gz"
    done
    if grep -E '/RECORD$|__pycache__|\.pyc$' "$work/python3-quillrun.txt"; then
        fail "python3-quillrun holds files that dpkg should not own"
    fi
}

# check_debian_depends VERSION: the libraries' shlibs file names the runtime
# package, which the tool and the Python package depend on as a build
# against it would (${shlibs:Depends}); the development files go with their
# exact libraries.
check_debian_depends() {
    local version=$1 shlibs dependency depends package library
    shlibs=$(dpkg-deb --ctrl-tarfile "$(deb_file libquillrun0)" | tar -xOf - ./shlibs) ||
        fail "libquillrun0 has no shlibs file"
    sed 's/^/  shlibs | /' <<<"$shlibs"
    for library in libquillrun libquillrun_platform libquillrun_c; do
        grep -qx "$library 0 libquillrun0 (>= $version)" <<<"$shlibs" ||
            fail "libquillrun0's shlibs file does not name $library"
    done
    dependency="libquillrun0 (>= $version)"
    for package in libquillrun0 libquillrun-dev quillrun python3-quillrun; do
        depends=$(dpkg-deb -f "$(deb_file "$package")" Depends)
        echo "  $package depends on: $depends"
        case $package in
        libquillrun0) [[ $depends == *libstdc++6* ]] ;;
        libquillrun-dev) [[ $depends == *"libquillrun0 (= $version)"* ]] ;;
        quillrun) [[ $depends == *"$dependency"* && $depends == *libstdc++6* ]] ;;
        python3-quillrun) [[ $depends == *"$dependency"* && $depends == *python3* ]] ;;
        esac || fail "$package does not depend on what it needs: $depends"
    done
    [ "$(dpkg-deb -f "$(deb_file python3-quillrun)" Architecture)" = all ] ||
        fail "python3-quillrun is not for all architectures"
}

# check_debian_lintian: lintian on each package fails on any error or
# warning, and shows what else it says.
check_debian_lintian() {
    local package status
    for package in libquillrun0 libquillrun-dev quillrun python3-quillrun; do
        status=0
        lintian --display-info --fail-on error,warning "$(deb_file "$package")" \
            >"$work/lintian-$package.txt" 2>&1 || status=$?
        { grep -v 'running with root privileges' "$work/lintian-$package.txt" || true; } |
            sed "s/^/  lintian | /"
        [ "$status" -eq 0 ] || fail "lintian reports errors or warnings for $package"
    done
    echo "linux: no lintian error or warning for the Debian packages"
}

# make_debian_root ROOT: a fresh Debian of this machine's release, from the
# machine's own package sources, with what a host's build needs.
make_debian_root() {
    local debian_root=$1 suite sources=() file
    # shellcheck source=/dev/null # the machine's own
    suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
    for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
        [ -f "$file" ] && sources+=("$file")
    done
    mmdebstrap --variant=apt --include=build-essential,cmake,ninja-build,pkgconf,python3,python3-venv \
        "$suite" "$debian_root" "${sources[@]}" </dev/null >"$debian_root.log" 2>&1 || {
        cat "$debian_root.log"
        fail "no fresh Debian root from mmdebstrap"
    }
    echo "linux: a fresh Debian $suite root in $debian_root"
}

# in_debian_root ROOT: sets `runner` and `builder` to run each command inside
# ROOT, in a mount namespace of its own that ends with the command: the
# root's own /proc, this machine's /dev, and this checkout and the work
# folder at their own paths, so that a path means the same file inside and
# outside; the environment is a login's there, nothing of this machine's.
in_debian_root() {
    # shellcheck disable=SC2016 # the inner shell expands its arguments
    runner=(unshare --mount sh -c '
        r=$1 checkout=$2 work=$3
        shift 3
        mkdir -p "$r$checkout" "$r$work" &&
            mount -t proc proc "$r/proc" && mount --rbind /dev "$r/dev" &&
            mount --bind "$checkout" "$r$checkout" && mount --bind "$work" "$r$work" &&
            exec chroot "$r" "$@"' sh "$1" "$root" "$work"
        env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C.UTF-8
        DEBIAN_FRONTEND=noninteractive)
    builder=("${runner[@]}")
}

# root_install|root_purge PACKAGE...: as a user of the root installs the
# packages' files with apt, which finds what else they depend on in the
# root (there is no other source), or purges the packages.
root_install() {
    local files=() package
    for package in "$@"; do files+=("$(deb_file "$package")"); done
    "${runner[@]}" apt-get install -y -qq --no-install-recommends "${files[@]}" \
        >"$work/apt.log" 2>&1 || {
        cat "$work/apt.log"
        fail "apt did not install $* in the fresh root"
    }
    echo "linux: installed $* in the fresh root"
}
root_purge() {
    "${runner[@]}" apt-get purge -y -qq "$@" >"$work/apt.log" 2>&1 || {
        cat "$work/apt.log"
        fail "apt did not purge $* in the fresh root"
    }
}

# root_lacks ROOT PATH...: none of the paths are in the root.
root_lacks() {
    local debian_root=$1 path
    shift
    for path in "$@"; do
        [ ! -e "$debian_root/$path" ] || fail "$path is in the fresh root"
    done
}

# check_debian_python VERSION MULTIARCH: the system's Python (isolated from any user's
# settings) imports the package from dist-packages, which loads the C
# library the system's loader finds; then a Python host of it.
check_debian_python() {
    local version=$1 multiarch=$2 found
    found=$("${runner[@]}" python3 -I -c '
import quillrun, quillrun._library as library
library.library()
maps = open("/proc/self/maps").read().split()
print(quillrun.__file__, *sorted({word for word in maps if "libquillrun_c" in word}))') ||
        fail "the system's Python does not load the quillrun package"
    echo "linux: python3 -I: $found"
    [[ $found == "/usr/lib/python3/dist-packages/quillrun/__init__.py /usr/lib/$multiarch/libquillrun_c.so.$version" ]] ||
        fail "the system's Python loaded the package or its library from elsewhere: $found"
    check_host /usr/bin/quillrun serve @NAME@ --clients 1 -- \
        python3 -I "$root/tests/consumer/python_host.py" @NAME@
}

# test_debian_packages: the four packages on a fresh Debian root, as their
# users have them: the hosts built against libquillrun-dev alone (with what
# it depends on), then run against the tool of quillrun; the Python package
# with the system's Python; the runtime on its own once the development
# package is gone; and after a purge nothing of them left.
test_debian_packages() {
    local version multiarch debian_root=$work/debian-root build=$work/debian-host
    version=$(archive_version linux-deb)
    multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
    check_debian_listings "$version" "$multiarch"
    check_debian_depends "$version"
    check_debian_lintian

    make_debian_root "$debian_root"
    in_debian_root "$debian_root"
    root_install libquillrun0 libquillrun-dev
    root_lacks "$debian_root" usr/bin/quillrun usr/lib/python3/dist-packages/quillrun
    # The runtime's ldconfig trigger has run.
    "${runner[@]}" ldconfig -p | grep -qF libquillrun_c.so.0 ||
        fail "the loader's cache has no libquillrun_c.so.0 after the install"
    [ -z "$("${runner[@]}" pkg-config --cflags quillrun quillrun-c)" ] ||
        fail "the package's pkg-config files give compiler flags for /usr/include"
    build_linux_hosts /usr "/usr/lib/$multiarch" /usr/share/doc/libquillrun-dev/examples "$build"

    root_install quillrun python3-quillrun
    "${runner[@]}" quillrun --version | grep -qF "$version" || fail "quillrun --version does not say $version"
    check_hosts /usr "$build"
    check_pkg_config_hosts /usr "$build"
    check_debian_python "$version" "$multiarch"

    # The development package's wheel in a venv of its own, which sees none
    # of the system's packages but finds the library through the loader.
    check_python /usr "/usr/share/quillrun/python/quillrun-$version-py3-none-any.whl" "$work/debian-venv"

    root_purge libquillrun-dev
    root_lacks "$debian_root" usr/include/Quillrun.h "usr/lib/$multiarch/libquillrun.so"
    echo "linux: without libquillrun-dev, the hosts run on libquillrun0 alone"
    check_host /usr/bin/quillrun serve @NAME@ --clients 1 -- "$build-consumer/consumer" @NAME@
    check_debian_python "$version" "$multiarch"

    root_purge quillrun python3-quillrun libquillrun0
    local left
    left=$(cd "$debian_root" && find usr etc var/lib/dpkg/info -name '*quillrun*')
    [ -z "$left" ] || fail "left in the fresh root after the purge: $left"
    if "${runner[@]}" ldconfig -p | grep quillrun; then
        fail "the loader's cache still has the libraries"
    fi
    runner=()
    builder=()
    echo "linux: the Debian packages installed, used and purged on a fresh Debian root"
}

test_linux() {
    local name prefix wheel_any
    name=$(archive_name linux)
    wheel_any=quillrun-$(archive_version linux)-py3-none-any.whl
    tar -tzf "$packages/$name.tar.gz" | sed "s|^$name/||" >"$work/$name.txt"
    check_listing "$work/$name.txt" include/Quillrun.h include/QuillrunOwned.h \
        include/QuillrunFrames.h include/quillrun/win32_read.h \
        include/quillrun_c.h include/quillrun/win32_types.h include/quillrun/win32_errors.h \
        include/quillrun/win32_cancel.h "share/quillrun/python/$wheel_any" \
        share/doc/quillrun/README.md share/doc/quillrun/copyright share/doc/quillrun/changelog.gz \
        share/doc/quillrun/examples/CMakeLists.txt share/doc/quillrun/examples/echo_server.cpp \
        share/doc/quillrun/examples/echo_client.cpp share/man/man1/quillrun.1.gz bin/quillrun \
        lib/libquillrun.so lib/libquillrun.so.0 lib/libquillrun_platform.so \
        lib/libquillrun_c.so lib/libquillrun_c.so.0 lib/pkgconfig/quillrun-c.pc \
        lib/cmake/Quillrun/QuillrunConfig.cmake lib/cmake/Quillrun/QuillrunConfigVersion.cmake \
        lib/pkgconfig/quillrun.pc

    tar -xzf "$packages/$name.tar.gz" -C "$work"
    prefix=$work/$name
    check_linux_prefix "$prefix" "$prefix/lib" "$work/tgz"
    # Unpacked anywhere, the library is not where the system's loader looks.
    runner=(env QUILLRUN_C_LIBRARY="$prefix/lib/libquillrun_c.so.0")
    check_python "$prefix" "$prefix/share/quillrun/python/$wheel_any" "$work/tgz-venv"
    runner=()

    test_debian_packages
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
        include/Quillrun.h include/QuillrunOwned.h include/QuillrunFrames.h lib/libQuillrun.dll.a \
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

# check_plain_install PRESET [TOOLCHAIN]: everything install() names is made
# by the default build. Tests and benchmarks are left out of this build, as
# they install nothing.
check_plain_install() {
    local preset=$1 toolchain=${2:-}
    local build=$root/build/$preset-plain prefix=$work/$preset-installed
    local host=$work/$preset-installed-consumer exe="" args=()
    args=(-DCMAKE_PREFIX_PATH="$prefix")
    {
        cmake --preset "$preset" -B "$build" -DQUILLRUN_BUILD_TESTS=OFF -DQUILLRUN_BUILD_BENCH=OFF &&
            cmake --build "$build" && cmake --install "$build" --prefix "$prefix"
    } >"$build.log" 2>&1 || {
        cat "$build.log"
        fail "$preset: cmake --install of a plain build failed"
    }
    if [ -n "$toolchain" ]; then
        exe=.exe
        args+=(-DCMAKE_TOOLCHAIN_FILE="$prefix/cmake/$toolchain")
        runner=(env WINEDEBUG=-all wine)
    fi
    host_cmake "$root/tests/consumer" "$host" "${args[@]}"
    echo "$preset: consumer built against a plain build installed in $prefix"
    local program
    for program in consumer c_host; do
        check_host "$prefix/bin/quillrun$exe" serve @NAME@ --clients 1 -- "$host/$program$exe" @NAME@
    done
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
for preset in "${presets[@]}"; do
    case "$preset" in
    linux) check_plain_install linux ;;
    win32) check_plain_install win32 toolchain-mingw-i686.cmake ;;
    win64) check_plain_install win64 toolchain-mingw-x86_64.cmake ;;
    esac
done
echo "test-packages: passed (${presets[*]})"
