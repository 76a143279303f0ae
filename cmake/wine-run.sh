#!/bin/sh
# Runs a program of the cross build under Wine, quietly. A persistent
# wineserver is started first, detached from our output: one that Wine
# starts on demand inherits the caller's pipes and keeps them open, so a
# caller waiting for the end of the output would wait for the server.
wineserver -p </dev/null >/dev/null 2>&1
WINEDEBUG=${WINEDEBUG:--all} exec wine "$@"
