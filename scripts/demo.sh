#!/usr/bin/env bash
# The main job on a fresh machine: set up, build the Linux preset, and let
# `quillrun demo` hold a conversation between a server and a client in two
# processes. Pass --wine to run the same demo with Quillrun.dll under Wine.
set -euo pipefail

cd "$(dirname "$0")/.."
scripts/setup.sh >/dev/null
if [ "${1:-}" = "--wine" ]; then
    cmake --preset win32 >/dev/null
    cmake --build --preset win32 --target quillrun >/dev/null
    # A persistent wineserver, and the services a new Wine session starts
    # from its first process, are started here with their output elsewhere:
    # they would otherwise hold our standard output open after the demo.
    wineserver -p </dev/null >/dev/null 2>&1 || true
    WINEDEBUG=-all wine cmd /c exit </dev/null >/dev/null 2>&1 || true
    WINEDEBUG=-all wine build/win32/bin/quillrun.exe demo
else
    cmake --preset linux >/dev/null
    cmake --build --preset linux --target quillrun >/dev/null
    build/linux/bin/quillrun demo
fi
