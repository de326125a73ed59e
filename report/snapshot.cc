/*
 * Reads one consistent set of usage figures from cache.db without writing to it or waiting.
 * read_snapshot checks the file with stat, opens it through read_only_uri, and reads within one
 * transaction via cachedbReadUsage. failure maps SQLite codes to the Snapshot results, and
 * Connection closes the handle on every return.
 */
#include "report/snapshot.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Owner of a connection.
class Connection {
  public:
    Connection() = default;
    // sqlite3_close accepts a null handle, so a failed open needs no special case.
    ~Connection() { sqlite3_close(db_); }
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;
    sqlite3 *get() const { return db_; }
    sqlite3 **out() { return &db_; }

  private:
    sqlite3 *db_ = nullptr;
};

SnapshotResult failure(sqlite3 *db, int rc, std::string *error) {
    *error = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    if (rc == SQLITE_READONLY_ROLLBACK || rc == SQLITE_READONLY_RECOVERY)
        return SnapshotResult::kRecovery;
    // The low byte of an extended code is its primary code, so any busy or locked variant counts
    // as busy.
    if ((rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED) return SnapshotResult::kBusy;
    return SnapshotResult::kUnreadable;
}

}  // namespace

std::string read_only_uri(const std::string &path) {
    std::string uri = "file:";
    for (unsigned char c : path) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            strchr("/-._~", c) != nullptr) {
            uri.push_back(static_cast<char>(c));
        } else {
            char escaped[4];
            // The string "/a b" becomes "file:/a%20b?mode=ro", so "?", "#" or "%" in a path are
            // never read as URI syntax.
            snprintf(escaped, sizeof escaped, "%%%02X", c);
            uri += escaped;
        }
    }
    return uri + "?mode=ro";
}

SnapshotResult read_snapshot(const std::string &path, Snapshot *snapshot, std::string *error) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        *error = strerror(errno);
        // ENOENT alone means missing; any other stat failure, such as a permission error, is
        // reported as unreadable.
        return errno == ENOENT ? SnapshotResult::kMissing : SnapshotResult::kUnreadable;
    }
    if (!S_ISREG(st.st_mode)) {
        *error = "not a regular file";
        return SnapshotResult::kUnreadable;
    }
    Connection db;
    int rc = sqlite3_open_v2(read_only_uri(path).c_str(), db.out(),
                             SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
    if (rc != SQLITE_OK) return failure(db.get(), rc, error);
    // Enabled so that the later codes carry the READONLY_ROLLBACK and READONLY_RECOVERY details
    // that failure looks for.
    sqlite3_extended_result_codes(db.get(), 1);
    // BEGIN holds the read lock from the first read until COMMIT, so all queries of
    // cachedbReadUsage see one committed state.
    rc = sqlite3_exec(db.get(), "BEGIN;", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) rc = cachedbReadUsage(db.get(), &snapshot->containers, &snapshot->totals);
    if (rc != SQLITE_OK) return failure(db.get(), rc, error);
    // The figures are already read, so the result of COMMIT does not change the outcome.
    sqlite3_exec(db.get(), "COMMIT;", nullptr, nullptr, nullptr);
    return SnapshotResult::kOk;
}
