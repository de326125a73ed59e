// Process-wide state of the cache database and the helpers that the files
// of cachedb/ share.  Not for the programs: they use cachedb/cachedb.h.
// Tests and benchmarks use cachedbOpenIn and cachedbHandle.
#ifndef KQ_CACHEDB_INTERNAL_H_
#define KQ_CACHEDB_INTERNAL_H_

#include <sqlite3.h>

#include <cstdint>
#include <string>

// Opens the database of the template directory `tdir`: the file
// tdir + "/vc/cache.db".  cachedbOpen is this function applied to
// template_dir.  Results and messages are those of cachedbOpen.
// REQUIRES: the database is not open.
int cachedbOpenIn(const char *tdir);

// The open connection, or nullptr when the database is closed.  The
// connection stays owned by this layer.
sqlite3 *cachedbHandle();

namespace cachedb {

// Owner of one prepared statement: finalized when replaced or destroyed.
class Statement {
  public:
    Statement() = default;
    ~Statement() { finalize(); }
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    sqlite3_stmt *get() const { return stmt_; }
    sqlite3_stmt **out() {
        finalize();
        return &stmt_;
    }
    void finalize() {
        if (stmt_ != nullptr) sqlite3_finalize(stmt_);
        stmt_ = nullptr;
    }

  private:
    sqlite3_stmt *stmt_ = nullptr;
};

// Resets a statement when the scope of one use ends, whatever the outcome.
class ResetOnExit {
  public:
    explicit ResetOnExit(sqlite3_stmt *stmt) : stmt_(stmt) {}
    ~ResetOnExit() {
        if (stmt_ != nullptr) sqlite3_reset(stmt_);
    }
    ResetOnExit(const ResetOnExit &) = delete;
    ResetOnExit &operator=(const ResetOnExit &) = delete;

  private:
    sqlite3_stmt *stmt_;
};

// The seventeen statements of the operations, in the order of preparation.
enum StatementId {
    kGetVpsIds,          // 1, also the layout probe of the opening
    kFindByPathSize,     // 2
    kFindFile,           // 3
    kInsertFile,         // 4
    kInsertFileCache,    // 5
    kInsertCache,        // 6
    kGetFileUsers,       // 7
    kUpdateUuid,         // 8
    kInsertUuid,         // 9
    kCountCaches,        // 10
    kDeleteCacheByPath,  // 11
    kDeleteUuidCaches,   // 12
    kDeleteUnusedFiles,  // 13
    kDeleteUuid,         // 14
    kSelectUuidId,       // 15
    kSelectSourceId,     // 16
    kInsertSource,       // 17
    kStatementCount
};

extern const char *const kStatementSql[kStatementCount];
extern const char kSelectTVersionsSql[];
extern const char kInsertTVersionSql[];
extern const char kUpdateTVersionSql[];

extern const char kSavepointSql[];
extern const char kReleaseSql[];
extern const char kRollbackToSql[];

struct State {
    sqlite3 *db = nullptr;
    std::string path;  // of cache.db, for re-opening and messages
    Statement select_tversions;
    Statement insert_tversion;
    Statement update_tversion;
    Statement ops[kStatementCount];
    // The unit of changes of cachedbUnitBegin / Keep / Undo.
    Statement savepoint;
    Statement release;
    Statement rollback_to;
};

State &state();

// The statement `id` of the open database, or nullptr.
inline sqlite3_stmt *stmt(StatementId id) { return state().ops[id].get(); }

// Finalizes every statement of this layer; the connection stays open.
void finalizeAll();

// Finalizes every statement and closes the connection (rolling back an open
// transaction).  Harmless when nothing is open.
void closeDatabase();

// sqlite3_open of state().path.  0, or -3 after "Can't open database: %s".
// The connection waits for the locks of other processes on the file (see
// cachedbSetLockWait).
int reopenDatabase();

// "Cache database %s is in use by another process. Please try later!"
void reportInUse();

// "BEGIN IMMEDIATE;": a transaction that holds the file's write lock from
// its start.  SQLITE_OK, or the SQLite result with the error text in
// `error`; a lock that could not be had within the wait is reported
// (reportInUse).
int beginWrite(std::string *error);

// Prepares the statements of the unit of changes.  0, or -4 after the
// failure (the connection is then closed).
int prepareUnitStatements();

// Prepares the statements of the operations from `first` on, in order.
// 0, or -4 after the first failure (the connection is then closed).
int prepareStatements(int first);

// Steps `s` once as a statement that changes data and resets it.  Returns
// SQLITE_DONE on success, otherwise the step result.  Any failure other than
// SQLITE_BUSY, SQLITE_MISUSE and SQLITE_ROW prints "sqlite3_step: %s\n".
// When `error` is not nullptr it receives the connection's error text of
// the step.
int stepChange(sqlite3_stmt *s, std::string *error = nullptr);

// sqlite3_exec of `sql`.  0, or the SQLite result with the error text in
// `error` (empty on success).
int execScript(const char *sql, std::string *error);

// Binding helpers: SQLITE_OK or the SQLite error code.  A missing statement
// (database not open) yields SQLITE_MISUSE.  bindFixed binds at most `len`
// bytes of `text` and never reads past its terminator.
int bindInt(sqlite3_stmt *s, int pos, int value);
int bindInt64(sqlite3_stmt *s, int pos, int64_t value);
int bindText(sqlite3_stmt *s, int pos, const char *text);
int bindFixed(sqlite3_stmt *s, int pos, const char *text, size_t len);

// sqlite3_errmsg of the connection, or a fixed text when none is open.
const char *errorText();

// Current versions into tversions, without a transaction of their own.
// Results as insertTVersion (-4 preparation or binding, -5 a row).
int insertVersionRows();

// Runs the conversion of a ZE4-ZIZE file (connection open, no transaction).
// 0, or -4 with the connection closed.
int convertFromZe4(void);

// Runs the conversion of a file without version rows.  0, -4 with the
// connection closed, or the result of the version rows.
int convertOldLayout(void);

// Reads the stored versions and converts the tables whose version differs.
void checkVersions(void);

}  // namespace cachedb

#endif  // KQ_CACHEDB_INTERNAL_H_
