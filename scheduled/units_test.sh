#!/bin/sh
# units_test.sh UNIT...
#
# The systemd units load without a complaint: systemd-analyze verify exits
# with 0 and prints nothing (an unknown key is only a warning to it).  Exit
# 77 when systemd-analyze is not installed.
if ! command -v systemd-analyze >/dev/null 2>&1; then
    echo "SKIP: systemd-analyze is not installed (Debian package systemd)"
    exit 77
fi
report=$(systemd-analyze verify --man=no "$@" 2>&1)
status=$?
if [ $status -ne 0 ] || [ -n "$report" ]; then
    echo "FAIL: systemd-analyze verify exited with $status:"
    echo "$report"
    exit 1
fi
echo "ok: $*"
