#!/bin/sh
# Runs one test program in a fresh temporary working folder (the library
# creates its log folder relative to the current folder), removed afterwards.
dir=$(mktemp -d "${TMPDIR:-/tmp}/zqtest.XXXXXX") || exit 1
cd "$dir" || exit 1
"$@"
rc=$?
cd / && rm -rf "$dir"
exit $rc
