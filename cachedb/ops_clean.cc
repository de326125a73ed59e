// Dropping the uses of many files of one container at once (the clean
// action's removals).
//
// A use is found by the file's path, and no index of the stored schema
// starts with path: one DELETE per path would read the whole files table
// each time.  The paths go into a temporary table instead (it lives with
// the connection, not in cache.db, whose schema stays as older and newer
// tools know it) and one DELETE joins it: one pass over files.
#include <string>

#include "cachedb/cachedb.h"
#include "cachedb/internal.h"
#include "support/message.h"

using cachedb::bindFixed;
using cachedb::bindText;
using cachedb::ResetOnExit;
using cachedb::Statement;

namespace {

const char kCreateSql[] =
    "CREATE TEMP TABLE IF NOT EXISTS clean_paths(path TEXT PRIMARY KEY);"
    "DELETE FROM temp.clean_paths;";
const char kInsertSql[] = "INSERT OR IGNORE INTO temp.clean_paths VALUES(?);";
const char kDeleteSql[] =
    "DELETE FROM caches WHERE uid IN (SELECT id FROM uuids WHERE uuid = ?) AND id IN (SELECT id "
    "FROM files WHERE path IN (SELECT path FROM temp.clean_paths));";
const char kEmptySql[] = "DELETE FROM temp.clean_paths;";

// Prepares `sql` without closing the database on failure (the run goes on
// with its other statements).
bool prepare(const char *sql, Statement *stmt) {
    sqlite3 *db = cachedbHandle();
    if (db != nullptr && sqlite3_prepare_v2(db, sql, -1, stmt->out(), nullptr) == SQLITE_OK) {
        return true;
    }
    tool_message(0, "Can't prepare '%s': %s", sql, cachedb::errorText());
    return false;
}

// Empties the temporary table when the operation ends.
class EmptyOnExit {
  public:
    EmptyOnExit() = default;
    ~EmptyOnExit() {
        std::string ignored;
        cachedb::execScript(kEmptySql, &ignored);
    }
    EmptyOnExit(const EmptyOnExit &) = delete;
    EmptyOnExit &operator=(const EmptyOnExit &) = delete;
};

}  // namespace

int cachedbDeleteCachesByPaths(const char *uuid, const char *const *paths, size_t count) {
    if (count == 0) return 0;
    std::string error;
    if (cachedb::execScript(kCreateSql, &error) != SQLITE_OK) {
        tool_message(0, "sqlite3_step: %s\n", error.c_str());
        return 1;
    }
    EmptyOnExit empty;
    Statement insert;
    if (!prepare(kInsertSql, &insert)) return 1;
    for (size_t i = 0; i < count; i++) {
        ResetOnExit reset(insert.get());
        if (bindText(insert.get(), 1, paths[i]) != SQLITE_OK) {
            tool_message(0, "TODO\n");
            return -1;
        }
        if (cachedb::stepChange(insert.get()) != SQLITE_DONE) return 1;
    }
    Statement drop;
    if (!prepare(kDeleteSql, &drop)) return 1;
    ResetOnExit reset(drop.get());
    if (bindFixed(drop.get(), 1, uuid, kUuidTextSize - 1) != SQLITE_OK) {
        tool_message(0, "cachedbDeleteCacheByPath: bind vpsid: %s\n", cachedb::errorText());
        return -1;
    }
    return cachedb::stepChange(drop.get()) == SQLITE_DONE ? 0 : 1;
}
