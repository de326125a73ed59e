// What the cache area holds for each container and for the host, as
// cache.db records it: read-only queries on any connection to the
// database (kqcache's run connection, whose transaction they see, or the
// read-only connection of kqcache-report).
//
// Figures, for a cached file of `size` bytes that n containers use (n
// rows of caches; a container that uses it from two sources counts twice):
//   host:      files         the cached files that at least one container
//                            uses, each counted once
//              uses          the rows of caches whose file is known
//              bytes shared  the sum of their sizes: the bytes the cache
//                            area holds once for all their users
//              bytes saved   the sum of size * (n - 1): the bytes the
//                            containers would hold besides without it
//   container: files         its rows of caches whose file is known
//              bytes shared  the sum of the sizes of those files
//              bytes saved   its share of the saving: the sum of
//                            size * (n - 1) / n, each term rounded down, so
//                            that the containers' figures add up to at most
//                            the host's
// A row of caches whose container has no row of uuids counts for the host
// only.  Nothing here changes the database.
#ifndef KQ_CACHEDB_USAGE_H_
#define KQ_CACHEDB_USAGE_H_

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

struct ContainerUsage {
    int uid = 0;       // uuids.id
    int vpsid = 0;     // the container ID recorded with the UUID
    std::string uuid;  // as stored ("" when NULL)
    int64_t files = 0;
    int64_t bytes_shared = 0;
    int64_t bytes_saved = 0;
};

struct UsageTotals {
    int64_t containers = 0;  // rows of uuids
    int64_t files = 0;
    int64_t uses = 0;
    int64_t bytes_shared = 0;
    int64_t bytes_saved = 0;
};

// The host's figures, read on `db`.  SQLITE_OK, or the result code of the
// statement that failed (SQLITE_BUSY when another connection holds the
// database; the outputs are then unspecified).
int cachedbReadTotals(sqlite3 *db, UsageTotals *totals);

// Every container of uuids (ordered by recorded container ID, then UUID)
// with its figures, and the host's figures.  Results as cachedbReadTotals.
// The caller reads both in one transaction for a consistent view.
int cachedbReadUsage(sqlite3 *db, std::vector<ContainerUsage> *containers, UsageTotals *totals);

// cachedbReadTotals on the run's open connection (cachedb.h); SQLITE_MISUSE
// when the database is not open.
int cachedbRunTotals(UsageTotals *totals);

#endif  // KQ_CACHEDB_USAGE_H_
