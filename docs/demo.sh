#!/bin/bash
# The kqcache demo: four containers made from one template on a simulated
# host; kqcache moves the files they share into the cache area and turns
# the containers' copies into references to it.
#
#   docs/demo.sh [BUILD_DIR]
#
# BUILD_DIR (default: build) must hold sim-bin/kqsim, sim-bin/kqcache and
# sim-commands/ ("make build").  Runs as root: kqsim runs the program in a
# private mount namespace; the real host is not changed.  The simulated host
# lives in a temporary directory that is removed at the end.
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
export KQ_BUILD_DIR=$build
export KQ_SIM_BIN=$build/sim-bin
kqsim=$KQ_SIM_BIN/kqsim
for f in "$kqsim" "$KQ_SIM_BIN/kqcache" "$build/sim-commands/kqctl"; do
    [ -x "$f" ] || { echo "demo: $f is missing; run 'make build' first" >&2; exit 1; }
done
[ "$(id -u)" = 0 ] || { echo "demo: run as root (the simulated host needs a mount namespace)" >&2; exit 1; }

work=$(mktemp -d /tmp/kqcache-demo.XXXXXX)
trap 'rm -rf "$work"' EXIT
host=$work/h
ids=(101 102 103 104)

mb() { awk -v b="$1" 'BEGIN { printf "%.1f MB", b / 1048576 }'; }
# Regular files of a container's own (shortcuts, which carry the sticky bit,
# excluded): "COUNT BYTES".
own_files() {
    find "$host/kq/private/$1/fs/root" -type f ! -perm -1000 -printf '%s\n' |
        awk '{ n++; s += $1 } END { printf "%d %d\n", n, s }'
}
# Magic entries (shortcuts and magic symlinks) naming the cache area.
magic_entries() {
    local root=$host/kq/private/$1/fs/root shortcuts links
    shortcuts=$(find "$root" -type f -perm -1000 -print0 | xargs -0 -r grep -l '^////vc/' | wc -l)
    links=$(find "$root" -type l -lname '////vc/*' | wc -l)
    echo $((shortcuts + links))
}

echo "== A simulated host: containers ${ids[*]} made from one template of 1,000 files"
echo "   (each holds 3% of them changed and 2% files of its own)"
"$kqsim" create "$host" >/dev/null
for id in "${ids[@]}"; do "$kqsim" add "$host" "$id" >/dev/null; done
"$kqsim" fill "$host" "${ids[@]}" --files 1000 --changed 0.03 --extra 0.02 --seed 7 >/dev/null

echo
echo "== Before: bytes held in the private areas"
before=0
for id in "${ids[@]}"; do
    read -r n s < <(own_files "$id")
    before=$((before + s))
    printf '   container %s: %5d files, %s\n' "$id" "$n" "$(mb "$s")"
done
printf '   all four:       %s\n' "$(mb "$before")"

echo
echo "== kqcache ${ids[*]}"
start=$(date +%s.%N)
status=0
"$kqsim" run "$host" kqcache "${ids[@]}" || status=$?
end=$(date +%s.%N)
awk -v s="$start" -v e="$end" -v st="$status" 'BEGIN { printf "   exit status %d after %.2f s\n", st, e - s }'
[ "$status" = 0 ] || exit 1

echo
echo "== After: bytes held in the private areas"
after=0
for id in "${ids[@]}"; do
    read -r n s < <(own_files "$id")
    after=$((after + s))
    printf '   container %s: %5d files of its own, %s; %d references into the cache\n' \
        "$id" "$n" "$(mb "$s")" "$(magic_entries "$id")"
done
printf '   all four:       %s\n' "$(mb "$after")"
vc=$host/kq/template/vc
read -r cn cs < <(find "$vc" -type f ! -name 'cache.db*' -printf '%i %s\n' | sort -u |
    awk '{ n++; s += $2 } END { printf "%d %d\n", n, s }')
printf '   cache area:     %d distinct files, %s (the containers'"'"' directories share them by hard links)\n' \
    "$cn" "$(mb "$cs")"
printf '   saved:          %s of %s\n' "$(mb $((before - after - cs)))" "$(mb "$before")"

echo
echo "== Files now in the cache"
uuid1=$(sed -n 's/^UUID=//p' "$host/etc/sysconfig/kq-scripts/101.conf" | tr -d '"')
sample=$(cd "$vc/$uuid1/___" && find . -type f | sort | sed -n '1s|^\.||p')
for id in "${ids[@]}"; do
    uuid=$(sed -n 's/^UUID=//p' "$host/etc/sysconfig/kq-scripts/$id.conf" | tr -d '"')
    printf '   /kq/template/vc/%s/___: %d files\n' "$uuid" "$(find "$vc/$uuid" -type f | wc -l)"
done
printf '   container 102'"'"'s %s is now a shortcut: "%s"\n' "$sample" \
    "$(cat "$host/kq/private/102/fs/root$sample")"
printf '   its cache file has %d names (one per container using it)\n' "$(stat -c %h "$vc/$uuid1/___$sample")"

echo
echo "== What cache.db records"
if command -v sqlite3 >/dev/null; then
    sqlite3 -separator ' ' "$vc/cache.db" \
        "SELECT '   files: ' || count(*) || ' cached files, ' || sum(size) || ' bytes' FROM files;
         SELECT '   container ' || u.vpsid || ' (' || u.uuid || '): ' || count(*) || ' uses'
           FROM caches c JOIN uuids u ON u.id = c.uid GROUP BY u.vpsid ORDER BY u.vpsid;
         SELECT '   e.g. ' || path || ', ' || size || ' bytes, md5 ' || md5 || ', used by ' ||
                (SELECT group_concat(vpsid, ' ') FROM caches c JOIN uuids u ON u.id = c.uid WHERE c.id = f.id)
           FROM files f WHERE path = '$sample';"
else
    echo "   (install the sqlite3 package to see the rows of $vc/cache.db)"
fi
