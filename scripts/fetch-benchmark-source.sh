#!/usr/bin/env bash
# Fetches Google Benchmark's sources (Debian's orig tarball of the bookworm
# package) once into a cache outside any build tree, for the Windows cross
# build of the benchmarks. Idempotent: when the unpacked tree is there it only
# says so.
#
#   QUILLRUN_DEPS_DIR   the cache (default /opt/quillrun-deps)
#
# The unpacked tree is $QUILLRUN_DEPS_DIR/benchmark-1.7.1; bench/CMakeLists.txt
# looks there (or at QUILLRUN_BENCHMARK_SOURCE_DIR).
set -euo pipefail

version=1.7.1
sha256=6430e4092653380d9dc4ccb45a1e2dc9259d581f4866dc0759713126056bc1d7
url="http://deb.debian.org/debian/pool/main/b/benchmark/benchmark_${version}.orig.tar.gz"

deps=${QUILLRUN_DEPS_DIR:-/opt/quillrun-deps}
target="$deps/benchmark-$version"
tarball="$deps/benchmark_${version}.orig.tar.gz"

if [ -f "$target/CMakeLists.txt" ] && [ -f "$target/.quillrun-verified" ]; then
    echo "fetch-benchmark-source: $target is present"
    exit 0
fi

mkdir -p "$deps"
if ! echo "$sha256  $tarball" | sha256sum -c --status 2>/dev/null; then
    echo "fetch-benchmark-source: downloading $url"
    partial="$tarball.partial.$$"
    trap 'rm -f "$partial"' EXIT
    curl -fsSL --retry 3 -o "$partial" "$url"
    if ! echo "$sha256  $partial" | sha256sum -c --status; then
        echo "fetch-benchmark-source: SHA-256 mismatch for $url" >&2
        exit 1
    fi
    mv "$partial" "$tarball"
fi

# Unpack beside the target and move it in place, so that an interrupted run
# never leaves a half tree behind the name the build looks for.
staging=$(mktemp -d "$deps/.benchmark-unpack.XXXXXX")
trap 'rm -rf "$staging"' EXIT
tar -xzf "$tarball" -C "$staging"
rm -rf "$target"
mv "$staging/benchmark-$version" "$target"
touch "$target/.quillrun-verified"
echo "fetch-benchmark-source: unpacked into $target"
