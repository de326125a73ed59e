// One consistent read of cache.db for the report.
//
// The database is opened read-only ("file:PATH?mode=ro" with
// SQLITE_OPEN_READONLY): nothing is created, written or recovered.  All
// figures are read inside one read transaction, so they belong to one
// committed state of the file.  No busy handler is set: the read never
// waits.  A kqcache run holds the file's write lock for its whole run;
// while it has written nothing to the file yet, the report reads the state
// committed before the run; once it writes the file (at its commit, or
// earlier when its changes outgrow its page cache) the read fails at once
// as busy.
#ifndef KQ_REPORT_SNAPSHOT_H_
#define KQ_REPORT_SNAPSHOT_H_

#include <string>
#include <vector>

#include "cachedb/usage.h"

enum class SnapshotResult {
    kOk,
    kMissing,     // no such file
    kUnreadable,  // cannot be opened or read: not a database, not of this
                  // layout, no permission
    kBusy,        // a writing run holds it
    kRecovery,    // an interrupted run left changes that only a writer
                  // can undo
};

struct Snapshot {
    std::vector<ContainerUsage> containers;
    UsageTotals totals;
};

// Reads the figures of the database file `path` into *snapshot.  On a
// result other than kOk, *error holds the reason (system or SQLite text).
SnapshotResult read_snapshot(const std::string &path, Snapshot *snapshot, std::string *error);

// The "file:" URI of `path` that opens it read-only: every byte but
// letters, digits and "/-._~" written as %XX.
std::string read_only_uri(const std::string &path);

#endif  // KQ_REPORT_SNAPSHOT_H_
