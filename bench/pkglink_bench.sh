#!/bin/bash
# Times kqpkglink's loading and scanning of a package set of 5,000 files
# against a container built from it, beside md5sum over the same bytes
# (every package file and every candidate container file) in the same run.
#
#   bench/pkglink_bench.sh [BUILD_DIR] [FILES]
#
# BUILD_DIR (default: build) must hold sim-bin/kqsim, sim-bin/kqpkglink and
# sim-commands/.  Runs as root (kqsim run needs a mount namespace).  The
# program runs with --test, so it loads, scans and tests the limits and
# changes nothing.  Each side is run once to warm the page cache; then the
# two sides take turns seven times, so that both meet the same load of the
# machine, and the best run of each side counts.  Prints both times and their ratio; exits 1
# when the ratio is above the goal of 2.2.
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
files=${2:-5000}
goal=2.2
export KQ_BUILD_DIR=$build
export KQ_SIM_BIN=$build/sim-bin
kqsim=$KQ_SIM_BIN/kqsim

work=$(mktemp -d /tmp/kqpkglink-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
host=$work/h

"$kqsim" create "$host" >/dev/null
"$kqsim" add "$host" 101 --mounted >/dev/null
"$kqsim" fill "$host" 101 --files "$files" --seed 11 >/dev/null
"$kqsim" pkgset "$host" bench 1 --from 101 --compatible centos-5 \
    --package usr=/usr --package etc=/etc --package opt=/opt >/dev/null

package_files=$(find "$host/kq/template/bench" -path "$host/kq/template/bench/conf" -prune -o -type f -print | wc -l)
bytes=$(find "$host/kq/template/bench" "$host/kq/private/101/fs/root" -type f -printf '%s\n' | awk '{s+=$1} END {print s}')

run_pkglink() {
    "$kqsim" run "$host" kqpkglink -q -t 101 bench/1
}
run_md5sum() {
    find "$host/kq/template/bench" "$host/kq/private/101/fs/root" -type f -print0 | xargs -0 md5sum >/dev/null
}

# Seconds (with nanoseconds) that "$@" takes.
seconds_of() {
    local start end
    start=$(date +%s.%N)
    "$@"
    end=$(date +%s.%N)
    awk -v s="$start" -v e="$end" 'BEGIN { printf "%.6f", e - s }'
}

# The smaller of two times ($2 may be empty).
smaller() { awk -v a="$1" -v b="$2" 'BEGIN { print (b == "" || a < b) ? a : b }'; }

run_pkglink >/dev/null 2>&1 || { echo "kqpkglink failed:"; run_pkglink; exit 1; }
run_md5sum
t_pkglink=""
t_md5sum=""
for _ in 1 2 3 4 5 6 7; do
    t_pkglink=$(smaller "$(seconds_of run_pkglink)" "$t_pkglink")
    t_md5sum=$(smaller "$(seconds_of run_md5sum)" "$t_md5sum")
done
ratio=$(awk -v p="$t_pkglink" -v m="$t_md5sum" 'BEGIN { printf "%.2f", p / m }')

printf 'package files: %d, bytes read by each side: %d\n' "$package_files" "$bytes"
printf 'kqpkglink load+scan: %.3f s\n' "$t_pkglink"
printf 'md5sum:              %.3f s\n' "$t_md5sum"
printf 'ratio:               %s (goal: at most %s)\n' "$ratio" "$goal"
awk -v r="$ratio" -v g="$goal" 'BEGIN { exit !(r <= g) }'
