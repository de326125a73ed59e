#!/bin/sh
# build_types.sh [JOBS]: builds every target (programs, tests, benchmarks)
# with warnings as errors once per configuration: the build types Release,
# RelWithDebInfo and Debug, and Debian's default flags with all hardening
# (dpkg-buildflags, as a package build gets them).  Each build lives in
# build-types/NAME; the first failure ends the run.
set -eu

jobs=${1:-$(nproc)}
cd "$(dirname "$0")/.."
launcher=""
if command -v ccache >/dev/null 2>&1; then
    launcher="-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache"
fi

build() {  # build NAME CMAKE-OPTION...
    name=$1
    shift
    dir=build-types/$name
    started=$(date +%s)
    echo "build-types: $name (log: $dir.log)"
    mkdir -p build-types
    if ! { cmake -S . -B "$dir" -DKQ_WERROR=ON $launcher "$@" &&
        cmake --build "$dir" -j "$jobs"; } >"$dir.log" 2>&1; then
        grep -E 'error|warning' "$dir.log" | head -n 20
        echo "build-types: $name failed (log: $dir.log)" >&2
        exit 1
    fi
    echo "build-types: $name built in $(($(date +%s) - started)) s"
}

build release -DCMAKE_BUILD_TYPE=Release
build relwithdebinfo -DCMAKE_BUILD_TYPE=RelWithDebInfo
build debug -DCMAKE_BUILD_TYPE=Debug

# Debian's flags; the preprocessor flags go with the compiler flags, as
# debhelper passes them.
flags() { DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1"; }
build debian -DCMAKE_BUILD_TYPE=None \
    "-DCMAKE_C_FLAGS=$(flags CFLAGS) $(flags CPPFLAGS)" \
    "-DCMAKE_CXX_FLAGS=$(flags CXXFLAGS) $(flags CPPFLAGS)" \
    "-DCMAKE_EXE_LINKER_FLAGS=$(flags LDFLAGS)" \
    "-DCMAKE_SHARED_LINKER_FLAGS=$(flags LDFLAGS)"
