// The connection, the prepared statements and the run transaction.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "cachedb/cachedb.h"
#include "cachedb/internal.h"
#include "support/message.h"

namespace cachedb {

// Indexed by the operation constants, so the order of entries must match them; prepareStatements
// fills state().ops from a given index up to kStatementCount. The caches insert that reads
// SQLITE_SEQUENCE takes the largest id the files autoincrement has given, so it belongs right
// after the files insert of the same file.
const char *const kStatementSql[kStatementCount] = {
    "SELECT vpsid FROM uuids WHERE id in (SELECT uid FROM caches WHERE id = ?);",
    "SELECT ID, MD5 FROM files WHERE path = ? and size = ?;",
    "SELECT ID FROM files WHERE path = ? and size = ? and md5 = ?;",
    "INSERT INTO files(md5, size, path) values(?, ?, ?);",
    "INSERT INTO caches SELECT seq, ?, ? FROM SQLITE_SEQUENCE WHERE name = 'files';",
    "INSERT INTO caches VALUES(?, ?, ?);",
    "SELECT uuids.uuid, sources.source FROM uuids, caches, sources WHERE caches.id = ? and "
    "caches.uid = uuids.id and sources.id = caches.sourceid;",
    "UPDATE uuids SET vpsid = ? WHERE uuid = ?;",
    "INSERT OR IGNORE INTO uuids(vpsid, uuid) VALUES(?, ?);",
    "SELECT count(*) FROM caches WHERE id = ? AND uid = ?;",
    "DELETE FROM caches WHERE uid IN (SELECT id FROM uuids WHERE uuid = ?) AND id IN (SELECT id "
    "FROM files WHERE path = ?);",
    "DELETE FROM caches WHERE uid IN (SELECT id FROM uuids WHERE uuid = ?);",
    "DELETE FROM files where id not in (select id from caches);",
    "DELETE FROM uuids where uuid = ?;",
    "SELECT id FROM uuids WHERE uuid = ?;",
    "SELECT id FROM sources WHERE source = ?;",
    "INSERT OR IGNORE INTO sources(source) VALUES( ? );",
};

// The tversions statements are prepared only when needed, by the opening and version code, and are
// kept in State next to the operation statements.
const char kSelectTVersionsSql[] = "SELECT * FROM tversions;";
const char kInsertTVersionSql[] = "INSERT INTO tversions VALUES(?, ?);";
const char kUpdateTVersionSql[] = "UPDATE tversions SET version = ? WHERE name = ?;";

// All three unit statements use the same savepoint name. Undo runs ROLLBACK TO and then RELEASE,
// because in SQLite ROLLBACK TO leaves the savepoint open.
const char kSavepointSql[] = "SAVEPOINT one_unit;";
const char kReleaseSql[] = "RELEASE one_unit;";
const char kRollbackToSql[] = "ROLLBACK TO one_unit;";

// A function-local static, built on first use, so the whole process shares one connection state.
State &state() {
    static State s;
    return s;
}

namespace {

using Clock = std::chrono::steady_clock;

// How long a lock of another process on the file is waited for.
int lock_wait_seconds = kCachedbLockWaitSeconds;

// Start of the current wait for a lock.
Clock::time_point wait_start;

// Busy handler of the connection: called with count 0 when a lock that
// another process holds is first refused, then again after each pause.
// Returns nonzero to try again.
int waitForLock(void *, int count) {
    // A wait of zero or less turns waiting off: returning 0 makes SQLite give up with SQLITE_BUSY
    // at the first refusal.
    if (lock_wait_seconds <= 0) return 0;
    Clock::time_point now = Clock::now();
    if (count == 0) {
        wait_start = now;
        tool_message(1,
                     "Cache database %s is in use by another process, waiting up to %d seconds...",
                     state().path.c_str(), lock_wait_seconds);
    }
    // wait_start is set only at count 0, so the deadline is fixed for one wait. With a 5 s wait,
    // left starts at 5 s and shrinks with each pause; once it reaches zero, 0 is returned and the
    // statement fails busy.
    Clock::duration left = wait_start + std::chrono::seconds(lock_wait_seconds) - now;
    if (left <= Clock::duration::zero()) return 0;
    // Each pause is capped at 20 ms and at the time left, so the last pause ends at the deadline
    // and does not run past it.
    std::this_thread::sleep_for(std::min<Clock::duration>(left, std::chrono::milliseconds(20)));
    return 1;
}

// Steps one of the savepoint statements.  0, or 1 when it failed.
int stepUnit(Statement &s) {
    // A statement that was never prepared, or was finalized when the connection closed, counts as
    // a failure. That is why the unit calls return 1 when nothing is open.
    if (s.get() == nullptr) return 1;
    return stepChange(s.get()) == SQLITE_DONE ? 0 : 1;
}

}  // namespace

void reportInUse() {
    tool_message(0, "Cache database %s is in use by another process. Please try later!",
                 state().path.c_str());
}

// BEGIN IMMEDIATE takes the write lock at once, after the busy handler has waited. A lock held by
// another process therefore shows up here, and is reported here only once. Masking with 0xff also
// catches extended busy codes.
int beginWrite(std::string *error) {
    int rc = execScript("BEGIN IMMEDIATE;\n", error);
    if ((rc & 0xff) == SQLITE_BUSY) reportInUse();
    return rc;
}

int prepareUnitStatements() {
    State &st = state();
    if (cachedbPrepare(kSavepointSql, st.savepoint.out()) != 0 ||
        cachedbPrepare(kReleaseSql, st.release.out()) != 0 ||
        cachedbPrepare(kRollbackToSql, st.rollback_to.out()) != 0) {
        return -4;
    }
    return 0;
}

// Must run before sqlite3_close, because SQLite refuses to close a connection that still has
// unfinalized statements.
void finalizeAll() {
    State &st = state();
    st.select_tversions.finalize();
    st.insert_tversion.finalize();
    st.update_tversion.finalize();
    for (Statement &s : st.ops) s.finalize();
    st.savepoint.finalize();
    st.release.finalize();
    st.rollback_to.finalize();
}

// db is cleared afterwards, so calling this again on a closed connection does nothing harmful.
void closeDatabase() {
    State &st = state();
    finalizeAll();
    if (st.db != nullptr) sqlite3_close(st.db);
    st.db = nullptr;
}

// Any earlier connection and its statements are dropped first. sqlite3_open can return a handle
// even when it fails; its message is shown, and then closeDatabase frees it. Each new connection
// gets the busy handler again.
int reopenDatabase() {
    State &st = state();
    closeDatabase();
    if (sqlite3_open(st.path.c_str(), &st.db) != SQLITE_OK) {
        tool_message(0, "Can't open database: %s", st.db ? sqlite3_errmsg(st.db) : "out of memory");
        closeDatabase();
        return -3;
    }
    sqlite3_busy_handler(st.db, waitForLock, nullptr);
    return 0;
}

// Stops at the first failure. cachedbPrepare has then already closed the connection, so the
// statements after it stay unprepared.
int prepareStatements(int first) {
    for (int i = first; i < kStatementCount; i++) {
        if (cachedbPrepare(kStatementSql[i], state().ops[i].out()) != 0) return -4;
    }
    return 0;
}

const char *errorText() {
    sqlite3 *db = state().db;
    return db != nullptr ? sqlite3_errmsg(db) : "database not open";
}

// Returns the primary result code. The error text is empty only for SQLITE_DONE. SQLITE_ROW,
// SQLITE_BUSY and SQLITE_MISUSE are left for the caller to report, and any other code is logged
// here. The statement is reset after each step so it can be run again; its bindings stay set.
int stepChange(sqlite3_stmt *s, std::string *error) {
    if (s == nullptr) {
        if (error != nullptr) *error = errorText();
        return SQLITE_MISUSE;
    }
    int rc = sqlite3_step(s);
    int primary = rc & 0xff;
    if (error != nullptr) *error = primary == SQLITE_DONE ? "" : errorText();
    if (primary != SQLITE_DONE && primary != SQLITE_BUSY && primary != SQLITE_MISUSE &&
        primary != SQLITE_ROW) {
        tool_message(0, "sqlite3_step: %s\n", errorText());
    }
    sqlite3_reset(s);
    return primary;
}

// SQLite allocates the error text, which must be freed with sqlite3_free. When SQLite gives no
// text, the generic text of the code is used instead.
int execScript(const char *sql, std::string *error) {
    error->clear();
    if (state().db == nullptr) {
        *error = "database not open";
        return SQLITE_MISUSE;
    }
    char *text = nullptr;
    int rc = sqlite3_exec(state().db, sql, nullptr, nullptr, &text);
    if (rc != SQLITE_OK) *error = text != nullptr ? text : sqlite3_errstr(rc);
    sqlite3_free(text);
    return rc;
}

int bindInt(sqlite3_stmt *s, int pos, int value) {
    return s == nullptr ? SQLITE_MISUSE : sqlite3_bind_int(s, pos, value);
}

int bindInt64(sqlite3_stmt *s, int pos, int64_t value) {
    return s == nullptr ? SQLITE_MISUSE : sqlite3_bind_int64(s, pos, value);
}

int bindText(sqlite3_stmt *s, int pos, const char *text) {
    if (s == nullptr || text == nullptr) return SQLITE_MISUSE;
    return sqlite3_bind_text(s, pos, text, -1, SQLITE_TRANSIENT);
}

// The length is capped with strnlen, so a fixed-size field with no terminating NUL binds at most
// len bytes. With len 32, a 32-character md5 binds 32 bytes, while "abc" followed by a NUL binds
// 3.
int bindFixed(sqlite3_stmt *s, int pos, const char *text, size_t len) {
    if (s == nullptr || text == nullptr) return SQLITE_MISUSE;
    return sqlite3_bind_text(s, pos, text, static_cast<int>(strnlen(text, len)), SQLITE_TRANSIENT);
}

}  // namespace cachedb

using cachedb::state;

sqlite3 *cachedbHandle() { return state().db; }

// On failure the whole connection is closed, not just this statement. After that, the State
// statements are finalized, db is null, and later calls get SQLITE_MISUSE.
int cachedbPrepare(const char *sql, sqlite3_stmt **stmt) {
    *stmt = nullptr;
    sqlite3 *db = state().db;
    int rc = db == nullptr ? SQLITE_MISUSE : sqlite3_prepare_v2(db, sql, -1, stmt, nullptr);
    if (rc != SQLITE_OK) {
        tool_message(0, "Can't prepare '%s': %s", sql, cachedb::errorText());
        if (*stmt != nullptr) sqlite3_finalize(*stmt);
        *stmt = nullptr;
        cachedb::closeDatabase();
    }
    return rc;
}

// Read by the busy handler each time it is called, so a new value applies from the next refused
// lock; zero turns waiting off.
void cachedbSetLockWait(int seconds) { cachedb::lock_wait_seconds = seconds; }

// Every failure gives -4. A busy database has already been reported by beginWrite, so only other
// errors are logged here.
int cachedbBegin(void) {
    std::string error;
    int rc = cachedb::beginWrite(&error);
    if (rc != SQLITE_OK) {
        if ((rc & 0xff) != SQLITE_BUSY)
            tool_message(0, "Error while transcation begin\n%s", error.c_str());
        return -4;
    }
    return 0;
}

int cachedbCommit(void) {
    std::string error;
    if (cachedb::execScript("COMMIT;\n", &error) != SQLITE_OK) {
        tool_message(0, "Error while transcation commit/end %s", error.c_str());
        return -4;
    }
    return 0;
}

// The statements are finalized before COMMIT, so none is still active. The connection is closed
// even when the commit fails, and the commit's result is returned.
int cachedbClose(void) {
    cachedb::State &st = state();
    if (st.db == nullptr) return -4;
    cachedb::finalizeAll();
    int rc = cachedbCommit();
    cachedb::closeDatabase();
    return rc;
}

int cachedbUnitBegin(void) { return cachedb::stepUnit(state().savepoint); }

int cachedbUnitKeep(void) { return cachedb::stepUnit(state().release); }

// ROLLBACK TO is followed by RELEASE even when the rollback failed, so that the savepoint does not
// stay open. The result is 1 if either step failed.
int cachedbUnitUndo(void) {
    int undone = cachedb::stepUnit(state().rollback_to);
    int ended = cachedb::stepUnit(state().release);
    return undone != 0 || ended != 0 ? 1 : 0;
}
