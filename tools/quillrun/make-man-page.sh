#!/bin/sh
# Writes quillrun(1), gzipped, from the tool's own help: help2man turns
# `quillrun --help` into the page, and each command's --help becomes its
# part of a COMMANDS section, so that the page says what the tool says.
# Usage: make-man-page.sh HELP2MAN TOOL OUTPUT.gz
set -eu
help2man=$1 tool=$2 output=$3
sections=$(mktemp) page=$(mktemp)
trap 'rm -f "$sections" "$page"' EXIT

{
    echo "[COMMANDS]"
    for command in serve send recv ping demo; do
        echo ".SS $command"
        echo ".nf"
        # roff reads a backslash as an escape and a leading dot as a request.
        "$tool" "$command" --help | sed -e 's/\\/\\e/g' -e "s/^\([.']\)/\\\\\&\1/"
        echo ".fi"
    done
    cat <<'SECTIONS'
[EXIT STATUS]
0 done, 1 a failed pipe call (or a server that does not behave as asked),
2 a usage error.
[SEE ALSO]
The README in /usr/share/doc/quillrun, and the examples beside it.
SECTIONS
} >"$sections"

"$help2man" --no-info --no-discard-stderr --section 1 \
    --name "whole messages between two processes over named pipes" \
    --include "$sections" --output "$page" "$tool"
gzip -9n <"$page" >"$output"
