#!/bin/sh
# package_check.sh [OUT_DIR]: builds the Debian package from a copy of the
# source tree in OUT_DIR (default build/package) with
# `dpkg-buildpackage -us -uc -b` and checks what it made:
#
#   - the file list (dpkg-deb -c): the three programs and the package's
#     documents; a manual page for each man/*.8, a unit for each
#     scheduled/*.service and *.timer, completion when completion/ has
#     any; nothing of the simulated platform or the tests;
#   - the programs are stripped, and the -dbgsym package has the debug
#     file of each by its build ID;
#   - the dependencies come from the libraries the programs link, without
#     libkqctl.so.1, which the container platform provides;
#   - lintian reports no error.
#
# The .deb files stay in OUT_DIR.  Exit status 0 when every check passed.
set -eu

src=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "${1:-$src/build/package}"
out=$(cd "${1:-$src/build/package}" && pwd)
version=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)
arch=$(dpkg --print-architecture)
tree=$out/kqtools-$version
log=$out/build.log
started=$(date +%s)

# A fresh copy of the source tree: the files git knows and new ones it does
# not ignore, or, outside a git work tree, all but the build directories.
rm -rf "$out"/kqtools-* "$out"/kqtools_* "$out"/kqtools-dbgsym_*
mkdir -p "$tree"
if git -C "$src" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    (cd "$src" && git ls-files -z -co --exclude-standard |
        tar --null --ignore-failed-read -T - -cf - 2>/dev/null) | tar -xf - -C "$tree"
else
    tar -C "$src" --exclude=./.git --exclude='./build*' -cf - . | tar -xf - -C "$tree"
fi

# A compiler cache, when there is one, makes later builds quick, also of a
# tree in another place (paths below the tree are hashed relative to it).
# Its directory is named, as debhelper gives the build a HOME of its own.
cmake_args=""
if command -v ccache >/dev/null 2>&1; then
    cmake_args="-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache"
    CCACHE_DIR=${CCACHE_DIR:-$(ccache -k cache_dir)}
    CCACHE_BASEDIR=$tree
    export CCACHE_DIR CCACHE_BASEDIR
fi
echo "package: dpkg-buildpackage -us -uc -b in $tree (log: $log)"
if ! (cd "$tree" && KQ_CMAKE_ARGS=$cmake_args DEB_BUILD_OPTIONS="parallel=$(nproc)" \
          dpkg-buildpackage -us -uc -b) >"$log" 2>&1; then
    tail -n 40 "$log"
    echo "package: dpkg-buildpackage failed (log: $log)" >&2
    exit 1
fi
deb=$out/kqtools_${version}_$arch.deb
dbgsym=$out/kqtools-dbgsym_${version}_$arch.deb

failures=0
fail() {
    echo "package: $*" >&2
    failures=$((failures + 1))
}

# The file list.
list=$out/files.txt
dpkg-deb -c "$deb" | awk '{ print $6 }' | sed 's|^\./|/|' >"$list"
expect() { grep -qx "$1" "$list" || fail "missing from the package: $1"; }
for p in kqcache kqpkglink kquncache; do expect "/usr/sbin/$p"; done
expect /usr/share/doc/kqtools/copyright
expect /usr/share/doc/kqtools/changelog.gz
for page in "$src"/man/*.8; do
    [ -e "$page" ] && expect "/usr/share/man/man8/$(basename "$page").gz"
done
for unit in "$src"/scheduled/*.service "$src"/scheduled/*.timer; do
    [ -e "$unit" ] || continue
    grep -Eqx "(/usr)?/lib/systemd/system/$(basename "$unit")" "$list" ||
        fail "missing from the package: the unit $(basename "$unit")"
done
if [ -n "$(find "$src/completion" -type f ! -name CMakeLists.txt 2>/dev/null)" ]; then
    grep -q '^/usr/share/bash-completion/completions/.' "$list" ||
        fail "missing from the package: bash completion"
fi
if grep -E 'kqsim|-sim$|sim-bin|sim-commands|libkqctl|_test$|kill_at|/include/|\.a$' "$list"; then
    fail "test or simulation files in the package (above)"
fi

# Stripped programs, their debug files in the -dbgsym package.
x=$out/unpacked
rm -rf "$x" "$x-dbgsym"
dpkg-deb -x "$deb" "$x"
if [ -f "$dbgsym" ]; then
    dpkg-deb -x "$dbgsym" "$x-dbgsym"
else
    fail "no debug symbol package $dbgsym"
fi
for p in kqcache kqpkglink kquncache; do
    program=$x/usr/sbin/$p
    [ -f "$program" ] || continue
    if readelf -S --wide "$program" | grep -Eq ' \.(debug_info|symtab) '; then
        fail "/usr/sbin/$p is not stripped"
    fi
    id=$(readelf -n "$program" | sed -n 's/^ *Build ID: *//p')
    debug=$x-dbgsym/usr/lib/debug/.build-id/$(echo "$id" | cut -c1-2)/$(echo "$id" | cut -c3-).debug
    [ -n "$id" ] && [ -f "$debug" ] || fail "no debug file of /usr/sbin/$p (build ID '$id')"
done

# Dependencies.
depends=$(dpkg-deb -f "$deb" Depends)
for library in libc6 libsqlite3-0 libuuid1 libstdc++6; do
    echo "$depends" | grep -q "$library" || fail "Depends lacks $library: $depends"
done
echo "$depends" | grep -q kqctl && fail "Depends names the platform's libkqctl: $depends"

# lintian: errors fail the check; other tags are shown.
if ! lintian --fail-on error --tag-display-limit 0 "$out/kqtools_${version}_$arch.changes" >"$out/lintian.txt" 2>&1; then
    fail "lintian reports errors:"
    cat "$out/lintian.txt" >&2
elif [ -s "$out/lintian.txt" ]; then
    sed 's/^/lintian: /' "$out/lintian.txt"
fi

elapsed=$(($(date +%s) - started))
if [ "$failures" -ne 0 ]; then
    echo "package: $failures check(s) failed" >&2
    exit 1
fi
echo "package: $deb checked ($(wc -l <"$list") entries, ${elapsed}s)"
