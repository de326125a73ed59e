#!/bin/bash
# Times "kqcache -C" of one container against a large cache.db.
#
#   bench/clean_bench.sh [BUILD_DIR] [ROWS] [REMOVED] [LINKED]
#
# The host (below $KQ_BENCH_DIR, default /tmp) holds container 101 whose
# cache directory has REMOVED files (default 500) that no link names any
# more and LINKED files (default 2000) that magic symlinks of its private
# area name; all of them are real files.  cache.db holds ROWS further files
# rows (default 1000000, generated with SQL; each used by container 102) and
# the rows of 101's files.  The clean is timed twice (page cache warm for the
# second; the best counts), each on a fresh copy of the database and the
# cache directory.  It must remove exactly the REMOVED files and their uses
# and keep everything else.  Goal: under 2 seconds at 1,000,000 rows.
# BUILD_DIR (default: build) must hold sim-bin/kqsim, sim-bin/kqcache and
# sim-commands/.  Runs as root (kqsim run needs a mount namespace); needs the
# sqlite3 command (Debian package sqlite3) and /usr/bin/time.  Exits 1 when
# the result is wrong or the goal is missed.
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
rows=${2:-1000000}
removed=${3:-500}
linked=${4:-2000}
goal=2.0
export KQ_BUILD_DIR=$build
export KQ_SIM_BIN=$build/sim-bin
kqsim=$KQ_SIM_BIN/kqsim
for tool in sqlite3 /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "bench: $tool is needed" >&2; exit 2; }
done

work=$(mktemp -d "${KQ_BENCH_DIR:-/tmp}/kqclean-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
host=$work/h
uuid=0c0ffee0-1111-2222-3333-444455556666
other=0c0ffee0-9999-8888-7777-666655554444
"$kqsim" create "$host" >/dev/null
"$kqsim" add "$host" 101 --uuid "$uuid" >/dev/null
"$kqsim" add "$host" 102 --uuid "$other" >/dev/null
# A clean without a cache directory makes an empty cache.db.
"$kqsim" run "$host" kqcache -q -C 101
vc=$host/kq/template/vc
area=$vc/$uuid/___
root=$host/kq/private/101/fs/root

setup_start=$(date +%s.%N)
# 101's files: f<i> below d<i/100> of "gone" (no link) and "kept" (linked).
python3 - "$area" "$root" "$uuid" "$removed" "$linked" <<'EOF'
import os, sys
area, root, uuid, removed, linked = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
for part, n in (("gone", removed), ("kept", linked)):
    for i in range(n):
        rel = "%s/d%03d/f%05d" % (part, i // 100, i)
        os.makedirs(os.path.dirname(os.path.join(area, rel)), exist_ok=True)
        with open(os.path.join(area, rel), "w") as f:
            f.write("content %d\n" % i)
        if part == "kept":
            os.makedirs(os.path.dirname(os.path.join(root, rel)), exist_ok=True)
            os.symlink("////vc/%s/___/%s" % (uuid, rel), os.path.join(root, rel))
EOF
sqlite3 "$vc/cache.db" <<EOF
BEGIN;
INSERT INTO uuids(id, vpsid, uuid) VALUES(1, 101, '$uuid'), (2, 102, '$other');
WITH RECURSIVE n(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM n WHERE x + 1 < $rows)
INSERT INTO files(md5, size, path)
  SELECT printf('%016x%016x', x * 2654435761, x), 2049 + x * 7919 % 4000000,
         printf('/usr/share/pkg%05d/lib/module-%07d.so.1', x / 200, x) FROM n;
INSERT INTO caches SELECT id, 2, 1 FROM files;
WITH RECURSIVE n(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM n WHERE x + 1 < $removed + $linked)
INSERT INTO files(md5, size, path)
  SELECT printf('%032x', x), 10,
         CASE WHEN x < $removed THEN printf('/gone/d%03d/f%05d', x / 100, x)
              ELSE printf('/kept/d%03d/f%05d', (x - $removed) / 100, x - $removed) END FROM n;
INSERT INTO caches SELECT id, 1, 1 FROM files WHERE size = 10;
COMMIT;
EOF
setup_end=$(date +%s.%N)
cp -a "$vc/cache.db" "$work/cache.db.orig"
cp -a "$area/gone" "$work/gone.orig"

best=""
for attempt in 1 2; do
    rm -rf "$area/gone"
    cp -a "$work/gone.orig" "$area/gone"
    cp "$work/cache.db.orig" "$vc/cache.db"
    cat "$vc/cache.db" >/dev/null
    "$kqsim" run "$host" /usr/bin/time -o /kq/template/time.out -f '%e %U %S %M' \
        kqcache -q -C 101
    read -r wall user sys rss <"$host/kq/template/time.out"
    echo "clean $attempt: ${wall}s wall, ${user}s user, ${sys}s system, ${rss} KiB peak RSS"
    if [ -z "$best" ] || awk -v a="$wall" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$wall; fi
done

status=0
left=$(find "$area/gone" -type f | wc -l)
kept=$(find "$area/kept" -type f | wc -l)
uses=$(sqlite3 "$vc/cache.db" "SELECT count(*) FROM caches WHERE uid = 1;")
files=$(sqlite3 "$vc/cache.db" "SELECT count(*) FROM files;")
if [ "$left" != 0 ] || [ "$kept" != "$linked" ] || [ "$uses" != "$linked" ] ||
    [ "$files" != $((rows + linked)) ]; then
    echo "bench: wrong result: $left unlinked files left, $kept of $linked linked kept," \
        "$uses uses of 101, $files files rows" >&2
    status=1
fi
printf 'rows %d (+%d of the container), removed %d, linked %d; setup %.1fs\n' \
    "$rows" "$((removed + linked))" "$removed" "$linked" "$(echo "$setup_end - $setup_start" | bc)"
echo "best clean: ${best}s (goal: under ${goal}s)"
awk -v a="$best" -v g="$goal" 'BEGIN { exit !(a < g) }' || { echo "bench: goal missed" >&2; status=1; }
exit $status
