#!/bin/bash
# Times kqcache over ten containers made from one template, beside md5sum
# over the same candidate bytes, and then a second run over the same
# containers.
#
#   bench/kqcache_bench.sh [BUILD_DIR] [FILES]
#
# The host is made below $KQ_BENCH_DIR (default /tmp); a tmpfs there (for
# instance /dev/shm) takes the cost of the disk's metadata writes out of the
# first run.  $KQ_BENCH_FILL adds options of "kqsim fill" (file sizes, for
# instance "--min-size 16K --max-size 1M --large 0.02").
# BUILD_DIR (default: build) must hold sim-bin/kqsim, sim-bin/kqcache and
# sim-commands/.  Runs as root (kqsim run needs a mount namespace).  The
# host: 10 containers of FILES (default 5000) files from one template, sizes
# log-uniform 2-64 KiB with 0.5% up to 4 MiB, 5% of the files changed in
# place with the same size and 2% extra files per container.  Candidates are
# the regular files larger than kqcache's size limit (2048 bytes).
#
# Page cache warm for every timed run.  md5sum over the candidates is timed
# three times (best counts) before the first kqcache run, which turns most
# candidates into references.  Times are wall clock, with the user and
# system CPU seconds beside them (MD5 is user time: a run that digests every
# candidate once spends about md5sum's user time).  Peak RSS is that of the
# kqcache process and what it waited for, measured by /usr/bin/time inside
# the host.  Goals:
# first run at most 1.1 x md5sum, peak RSS at most 20 MB; the second run is
# shown beside a metadata walk of the private areas and md5sum over the
# files that are still candidates.  Exits 1 when a goal is missed.
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
files=${2:-5000}
ratio_goal=1.1
rss_goal_kb=20480
export KQ_BUILD_DIR=$build
export KQ_SIM_BIN=$build/sim-bin
kqsim=$KQ_SIM_BIN/kqsim
[ -x /usr/bin/time ] || { echo "bench: /usr/bin/time is needed (Debian package time)" >&2; exit 2; }

work=$(mktemp -d "${KQ_BENCH_DIR:-/tmp}/kqcache-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
host=$work/h
ids=(101 102 103 104 105 106 107 108 109 110)
roots=()
for id in "${ids[@]}"; do roots+=("$host/kq/private/$id/fs/root"); done

"$kqsim" create "$host" >/dev/null
for id in "${ids[@]}"; do "$kqsim" add "$host" "$id" >/dev/null; done
fill_start=$(date +%s.%N)
# shellcheck disable=SC2086 # KQ_BENCH_FILL holds further fill options, split on blanks
"$kqsim" fill "$host" "${ids[@]}" --files "$files" --changed 0.05 --extra 0.02 --seed 3 ${KQ_BENCH_FILL:-} >/dev/null
fill_end=$(date +%s.%N)

# Candidates: regular files above the size limit that are not shortcuts.
candidates() { find "${roots[@]}" -type f ! -perm -1000 -size +2048c "$@"; }
read -r n_cand bytes_cand < <(candidates -printf '%s\n' | awk '{ n++; s += $1 } END { printf "%d %d\n", n, s }')
warm() { candidates -print0 | xargs -0 -r cat >/dev/null; }
# Runs "$@" (output discarded); prints "WALL USER SYSTEM" seconds.
times_of() {
    /usr/bin/time -o "$work/t.out" -f '%e %U %S' "$@" >/dev/null
    cat "$work/t.out"
}
# The best of three md5sum runs over the current candidates.
best_md5() {
    local best="" t rest
    warm
    for _ in 1 2 3; do
        read -r t rest < <(times_of sh -c "find ${roots[*]} -type f ! -perm -1000 -size +2048c -print0 | xargs -0 -r md5sum")
        if [ -z "$best" ] || awk -v a="$t" -v b="${best%% *}" 'BEGIN { exit !(a < b) }'; then best="$t $rest"; fi
    done
    echo "$best"
}
# Runs kqcache over the containers inside the host; prints "WALL USER
# SYSTEM MAXRSS_KB".
run_kqcache() {
    local out=$work/time.out status=0
    "$kqsim" run "$host" /usr/bin/time -o "$out" -f '%e %U %S %M' kqcache -q "${ids[@]}" >&2 || status=$?
    [ "$status" = 0 ] || { echo "bench: kqcache exited with $status" >&2; exit 1; }
    cat "$out"
}

awk -v n="$n_cand" -v b="$bytes_cand" -v t="$(awk -v s="$fill_start" -v e="$fill_end" 'BEGIN { print e - s }')" \
    'BEGIN { printf "host: 10 containers, %d candidate files, %.2f GB (filled in %.1f s)\n", n, b / 1e9, t }'

read -r t_md5 u_md5 s_md5 < <(best_md5)
warm
read -r t_first u_first s_first rss_first < <(run_kqcache)
printf 'first run:  kqcache %.2f s (%.2f user, %.2f sys), md5sum %.2f s (%.2f user, %.2f sys) over the same bytes\n' \
    "$t_first" "$u_first" "$s_first" "$t_md5" "$u_md5" "$s_md5"
printf '            ratio %.2f (goal %.1f); peak RSS %.1f MB\n' \
    "$(awk -v a="$t_first" -v b="$t_md5" 'BEGIN { print a / b }')" "$ratio_goal" \
    "$(awk -v k="$rss_first" 'BEGIN { print k / 1024 }')"

# Second run: what is left to digest, and the metadata walk alone.
read -r n_left bytes_left < <(candidates -printf '%s\n' | awk '{ n++; s += $1 } END { printf "%d %d\n", n, s }')
read -r t_walk _ < <(times_of find "${roots[@]}" -printf '%s %m\n')
read -r t_md5_left _ < <(best_md5)
read -r t_second u_second s_second rss_second < <(run_kqcache)
printf 'second run: kqcache %.2f s (%.2f user, %.2f sys); peak RSS %.1f MB\n' \
    "$t_second" "$u_second" "$s_second" "$(awk -v k="$rss_second" 'BEGIN { print k / 1024 }')"
printf '            metadata walk %.2f s; md5sum of the %d files still candidates (%.0f MB) %.2f s\n' \
    "$t_walk" "$n_left" "$(awk -v b="$bytes_left" 'BEGIN { print b / 1048576 }')" "$t_md5_left"

missed=0
awk -v a="$t_first" -v b="$t_md5" -v g="$ratio_goal" 'BEGIN { exit !(a > g * b) }' && { echo "goal missed: first run ratio"; missed=1; }
for rss in "$rss_first" "$rss_second"; do
    [ "$rss" -le "$rss_goal_kb" ] || { echo "goal missed: peak RSS $rss KB"; missed=1; }
done
exit $missed
