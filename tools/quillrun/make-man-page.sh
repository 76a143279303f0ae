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
[EXAMPLES]
A server, and a client in a second shell:
.PP
.nf
    quillrun serve orders
    quillrun send orders hello "two words"
.fi
.PP
A payload file, checked against its echo, the reply's bytes to a file:
.PP
.nf
    quillrun send orders \-\-file payload.bin \-\-check\-echo \-\-output reply.bin
.fi
.PP
Messages one per line on standard input, the replies one per line:
.PP
.nf
    printf 'one\entwo\en' | quillrun send orders \-\-stdin \-\-format lines \-\-output \-
.fi
.PP
A thousand round trips of 4 KiB, the summary as JSON:
.PP
.nf
    quillrun ping orders \-\-count 1000 \-\-size 4K \-\-json
.fi
[ENVIRONMENT]
.TP
.B QUILLRUN_PIPE_NAMESPACE
On Linux, divides the machine's pipes further: only processes with the same
value see each other's pipes (for sandboxes and tests).
.TP
.B QUILLRUN_C_LIBRARY
The path of the C interface's shared library, for the Python package when
it is not beside the package.
.TP
.B WINEPREFIX
The Wine prefix that the Windows build, quillrun.exe, runs in under Wine.
[EXIT STATUS]
0 done, 1 a failed pipe call (or a server that does not behave as asked),
2 a usage error.
[SEE ALSO]
The README in /usr/share/doc/quillrun; the examples of a host in
/usr/share/doc/libquillrun-dev/examples (Debian's package libquillrun-dev),
or in share/doc/quillrun/examples of the tarball.
SECTIONS
} >"$sections"

"$help2man" --no-info --no-discard-stderr --section 1 \
    --name "whole messages between two processes over named pipes" \
    --include "$sections" --output "$page" "$tool"
gzip -9n <"$page" >"$output"
