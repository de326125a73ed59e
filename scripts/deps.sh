#!/bin/sh
# deps.sh [demo]: makes sure that what the build, the tests, the demo and
# the Debian package need is installed; with "demo", only what the demo
# needs.  Each need is checked by what uses it (the command, the pkg-config
# module, the version cmake reports), not by the package database alone.
# With apt-get, the Debian packages of what is missing are installed;
# elsewhere the missing needs are named and the script fails.  Nothing
# missing: it says nothing and succeeds.
set -u

has() { command -v "$1" >/dev/null 2>&1; }
pc() { has pkg-config && pkg-config --exists "$1"; }
# cmake_at_least VERSION: cmake is there and not older than VERSION.
cmake_at_least() {
    has cmake || return 1
    v=$(cmake --version | sed -n '1s/^cmake version \([0-9.]*\).*/\1/p')
    [ "$(printf '%s\n%s\n' "$1" "$v" | sort -V | head -n1)" = "$1" ]
}

missing=""   # Debian package names
what=""      # one line per missing need
need() {     # need DEBIAN-PACKAGE DESCRIPTION CHECK...
    package=$1 description=$2
    shift 2
    "$@" && return 0
    missing="$missing $package"
    what="$what
  $description (Debian: $package)"
}

need g++ "C++ compiler g++" has g++
need cmake "cmake 3.24 or later" cmake_at_least 3.24
need make "make" has make
need pkg-config "pkg-config" has pkg-config
need libsqlite3-dev "SQLite 3 library (pkg-config sqlite3)" pc sqlite3
need uuid-dev "UUID library (pkg-config uuid)" pc uuid
need libgtest-dev "GoogleTest (pkg-config gtest)" pc gtest
need sqlite3 "sqlite3 command, for the demo" has sqlite3
# The tests, the benchmarks, the package and the fuzzer.
if [ "${1:-}" != demo ]; then
    need libbenchmark-dev "Google Benchmark (pkg-config benchmark)" pc benchmark
    need dpkg-dev "dpkg-buildpackage" has dpkg-buildpackage
    need debhelper "debhelper (dh)" has dh
    need lintian "lintian" has lintian
    need mandoc "mandoc, to check the manual pages" has mandoc
    need man-db "man, to check the manual pages" has man
    need bash-completion "bash-completion (pkg-config bash-completion)" pc bash-completion
    systemd_pc=systemd
    if has apt-cache && apt-cache show systemd-dev >/dev/null 2>&1; then systemd_pc=systemd-dev; fi
    need "$systemd_pc" "systemd's unit directory (pkg-config systemd)" pc systemd
    need clang "clang++, for the fuzzer" has clang++
fi

[ -z "$missing" ] && exit 0

if ! has apt-get; then
    echo "deps: missing, install these and run again:$what" >&2
    exit 1
fi
if [ "$(id -u)" != 0 ]; then
    echo "deps: missing:$what" >&2
    echo "deps: as root: apt-get install$missing" >&2
    exit 1
fi
echo "deps: installing$missing"
apt-get update -qq &&
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing >/dev/null ||
    { echo "deps: apt-get install$missing failed" >&2; exit 1; }
