#!/bin/sh
# Runs one test program in a fresh temporary working folder, removed
# afterwards.  The folder is also the program's home folder: the library
# writes its default log under the home folder, and a test writes nothing
# outside its own folder.
dir=$(mktemp -d "${TMPDIR:-/tmp}/zqtest.XXXXXX") || exit 1
cd "$dir" || exit 1
HOME=$dir
export HOME
"$@"
rc=$?
cd / && rm -rf "$dir"
exit $rc
