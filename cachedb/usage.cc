// Read-only figures of cache.db: per container and for the host.
#include "cachedb/usage.h"

#include <map>

#include "cachedb/internal.h"

namespace {

// Uses per cached file, as a subquery.
#define KQ_USERS "(SELECT id, count(*) AS n FROM caches GROUP BY id)"

// The inner join with the per-file use counts leaves out files that have no caches rows, and
// caches rows whose file id has no files row. For example, a 1000-byte file used by two rows adds
// 1 file, 2 uses, 1000 shared and 1000 * (2 - 1) = 1000 saved.
const char kTotalsSql[] =
    "SELECT (SELECT count(*) FROM uuids), count(*), coalesce(sum(u.n), 0), coalesce(sum(f.size), "
    "0), "
    "coalesce(sum(f.size * (u.n - 1)), 0) FROM files AS f JOIN " KQ_USERS " AS u ON u.id = f.id;";

// One result row per uid. Each caches row adds its own term, so a container that uses a file from
// two sources counts it twice. Integer division rounds each term down: a 3001-byte file with n = 3
// gives 3001 * 2 / 3 = 2000 per row.
const char kPerUidSql[] =
    "SELECT c.uid, count(*), coalesce(sum(f.size), 0), coalesce(sum(f.size * (u.n - 1) / u.n), 0) "
    "FROM caches AS c JOIN files AS f ON f.id = c.id JOIN " KQ_USERS
    " AS u ON u.id = c.id GROUP BY c.uid;";

const char kContainersSql[] = "SELECT id, vpsid, uuid FROM uuids ORDER BY vpsid, uuid;";

#undef KQ_USERS

// Runs `sql` and hands each row to `row`.  SQLITE_OK or the failing code.
template <typename Row>
int each_row(sqlite3 *db, const char *sql, Row row) {
    // A closed run connection reaches here as a null handle, which gives SQLITE_MISUSE.
    if (db == nullptr) return SQLITE_MISUSE;
    cachedb::Statement stmt;
    int rc = sqlite3_prepare_v2(db, sql, -1, stmt.out(), nullptr);
    if (rc != SQLITE_OK) return rc;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) row(stmt.get());
    // SQLITE_DONE becomes SQLITE_OK; any other code that ends stepping, such as SQLITE_BUSY, is
    // returned unchanged.
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

}  // namespace

// The totals are reset first. The aggregate query returns exactly one row, and coalesce turns the
// sums over no rows into 0.
int cachedbReadTotals(sqlite3 *db, UsageTotals *totals) {
    *totals = UsageTotals();
    return each_row(db, kTotalsSql, [totals](sqlite3_stmt *s) {
        totals->containers = sqlite3_column_int64(s, 0);
        totals->files = sqlite3_column_int64(s, 1);
        totals->uses = sqlite3_column_int64(s, 2);
        totals->bytes_shared = sqlite3_column_int64(s, 3);
        totals->bytes_saved = sqlite3_column_int64(s, 4);
    });
}

int cachedbReadUsage(sqlite3 *db, std::vector<ContainerUsage> *containers, UsageTotals *totals) {
    containers->clear();
    int rc = cachedbReadTotals(db, totals);
    if (rc != SQLITE_OK) return rc;
    std::map<int, ContainerUsage> by_uid;
    rc = each_row(db, kPerUidSql, [&by_uid](sqlite3_stmt *s) {
        // operator[] creates a zeroed entry for each uid the first time it is seen.
        ContainerUsage &u = by_uid[sqlite3_column_int(s, 0)];
        u.files = sqlite3_column_int64(s, 1);
        u.bytes_shared = sqlite3_column_int64(s, 2);
        u.bytes_saved = sqlite3_column_int64(s, 3);
    });
    if (rc != SQLITE_OK) return rc;
    // Only uids that have a uuids row are listed; figures for uids without one appear in the host
    // totals only.
    return each_row(db, kContainersSql, [&](sqlite3_stmt *s) {
        ContainerUsage u;
        u.uid = sqlite3_column_int(s, 0);
        auto found = by_uid.find(u.uid);
        // The entry in by_uid holds only the figures and has uid 0, so the id fields are filled in
        // again after the copy.
        if (found != by_uid.end()) u = found->second;
        u.uid = sqlite3_column_int(s, 0);
        u.vpsid = sqlite3_column_int(s, 1);
        const unsigned char *text = sqlite3_column_text(s, 2);
        u.uuid = text != nullptr ? reinterpret_cast<const char *>(text) : "";
        containers->push_back(u);
    });
}

int cachedbRunTotals(UsageTotals *totals) { return cachedbReadTotals(cachedbHandle(), totals); }
