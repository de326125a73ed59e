#!/bin/sh
# man_test.sh PAGE PROGRAM [OPTIONS_SOURCE]
#
# Checks one manual page: mandoc's lint and man's (groff's) warnings report
# nothing, and every option the program's usage text shows (PROGRAM --help)
# and every long option of OPTIONS_SOURCE's getopt table (the options the
# usage text leaves out) has an entry in one of the page's option lists.  Exit 77 when mandoc or
# man is not installed.
set -u
page=$1
program=$2
source=${3:-}

for tool in mandoc man; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "SKIP: $tool is not installed (Debian packages mandoc, man-db)"
        exit 77
    fi
done

status=0
fail() {
    echo "FAIL: $*"
    status=1
}

lint=$(mandoc -Tlint "$page" 2>&1) || fail "mandoc -Tlint exited with $?"
[ -z "$lint" ] || fail "mandoc -Tlint reports:
$lint"

warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) ||
    fail "man -l exited with $?"
[ -z "$warnings" ] || fail "man --warnings reports:
$warnings"

# The options of the usage text: words that begin with one or two dashes
# and a letter, standing after a blank, a comma, "[" or "|".
usage=$("$program" --help 2>&1) || fail "$program --help exited with $?"
options=$(printf '%s\n' "$usage" |
    grep -oE '(^|[][:space:],|[])--?[A-Za-z][A-Za-z-]*' | sed 's/^[^-]*//' | sort -u)
case "$options" in
    *--help*) ;;
    *) fail "no options found in the usage text of $program:
$usage" ;;
esac

if [ -n "$source" ]; then
    long=$(grep -oE '\{"[a-z][a-z-]*",' "$source" | sed 's/^{"/--/; s/",$//' | sort -u)
    [ -n "$long" ] || fail "no long options found in $source"
    options=$(printf '%s\n%s\n' "$options" "$long" | sort -u)
fi

# The tags of the page's option lists: in the page as plain text, the
# lines that begin with a dash at the indentation of a section's text.
# man(7) writes a dash as \-, which renders as "-"; bold and underlined
# letters are overstruck with backspaces.
bs=$(printf '\b')
tags=$(mandoc -Tascii "$page" | sed "s/.$bs//g" | grep -E '^       -')
for option in $options; do
    printf '%s\n' "$tags" | grep -qE -- "(^|[^A-Za-z0-9-])$option([^A-Za-z0-9-]|\$)" ||
        fail "$option (of $program) has no entry in the option lists of $page"
done

[ "$status" -eq 0 ] && echo "ok: $page describes $(printf '%s\n' $options | wc -l) options"
exit "$status"
