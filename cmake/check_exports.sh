#!/bin/sh
# check_exports.sh PROGRAM SYMBOL...: exits 1, naming each one, when PROGRAM
# does not define every SYMBOL in its dynamic symbol table (as code, data
# or bss); 2 when `nm` cannot read PROGRAM.
program=$1
shift
symbols=$(nm -D --defined-only "$program") || exit 2
status=0
for s in "$@"; do
    printf '%s\n' "$symbols" | grep -Eq " [BDT] $s\$" || { echo "not exported: $s"; status=1; }
done
exit $status
