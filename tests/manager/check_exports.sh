#!/bin/sh
# Compares the dynamic symbols a shared library defines with a list.
set -u
library=$1
expected=$2
actual=$(nm -D --defined-only "$library" | awk '$2 ~ /^[TWDBR]$/ {print $3}' | sort)
wanted=$(grep -v '^#' "$expected" | grep -v '^$' | sort)
if [ "$actual" != "$wanted" ]; then
    echo "exported names differ from $expected:"
    printf '%s\n' "$wanted" > /tmp/zq_expected.$$
    printf '%s\n' "$actual" > /tmp/zq_actual.$$
    diff /tmp/zq_expected.$$ /tmp/zq_actual.$$
    rm -f /tmp/zq_expected.$$ /tmp/zq_actual.$$
    exit 1
fi
echo "$(printf '%s\n' "$actual" | wc -l) exported names as expected"
