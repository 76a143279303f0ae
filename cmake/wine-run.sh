#!/bin/sh
# Runs a program of the cross build under Wine, quietly.
WINEDEBUG=${WINEDEBUG:--all} exec wine "$@"
