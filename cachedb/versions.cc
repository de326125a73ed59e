// Table versions: the cachedbTables list and the tversions rows.
#include <strings.h>

#include "cachedb/cachedb.h"
#include "cachedb/internal.h"
#include "support/message.h"

namespace {

// Each wrapper passes the target version for its table; the caches target is 2 and the others are
// 1, the same as the versions in cachedbTables.
int convertFiles(int stored, int current) { return convertTable("files", stored, current, 1); }
int convertCaches(int stored, int current) { return convertTable("caches", stored, current, 2); }
int convertUuids(int stored, int current) { return convertTable("uuids", stored, current, 1); }
int convertSources(int stored, int current) { return convertTable("sources", stored, current, 1); }

// Inserts the row (name, version) with the prepared insert statement.
int insertRow(const char *name, int version) {
    // Prepared on first use and then kept in State. A failed prepare has already closed the
    // connection.
    cachedb::State &st = cachedb::state();
    if (st.insert_tversion.get() == nullptr &&
        cachedbPrepare(cachedb::kInsertTVersionSql, st.insert_tversion.out()) != 0) {
        return -4;
    }
    sqlite3_stmt *s = st.insert_tversion.get();
    if (sqlite3_bind_text(s, 1, name, -1, SQLITE_TRANSIENT) != SQLITE_OK) {
        tool_message(0, "insertTVersion: bind table name: %s\n", cachedb::errorText());
        return -4;
    }
    if (sqlite3_bind_int(s, 2, version) != SQLITE_OK) {
        tool_message(0, "insertTVersion: bind table version: %s\n", cachedb::errorText());
        return -4;
    }
    // stepChange resets the statement, so the next call binds both parameters afresh before
    // stepping.
    return cachedb::stepChange(s) == SQLITE_DONE ? 0 : -5;
}

}  // namespace

// The list ends with an entry whose name is null. version is the layout this code expects, and
// checkVersions fills in stored from the file.
CachedbTable cachedbTables[] = {
    {"files", 1, 0, convertFiles}, {"caches", 2, 0, convertCaches},
    {"uuids", 1, 0, convertUuids}, {"sources", 1, 0, convertSources},
    {nullptr, 0, 0, nullptr},
};

namespace cachedb {

// Stops at the first row that fails. Rows already inserted stay in the caller's transaction, which
// the caller has to commit or roll back.
int insertVersionRows() {
    for (CachedbTable *t = cachedbTables; t->name != nullptr; t++) {
        int rc = insertRow(t->name, t->version);
        if (rc != 0) return rc;
    }
    return 0;
}

// stored is set back to 0 first, so a table that has no tversions row counts as version 0. Names
// match regardless of case, and when a name appears in several rows, the last one wins.
void checkVersions() {
    sqlite3_stmt *s = state().select_tversions.get();
    for (CachedbTable *t = cachedbTables; t->name != nullptr; t++) t->stored = 0;
    {
        ResetOnExit reset(s);
        while (sqlite3_step(s) == SQLITE_ROW) {
            const unsigned char *name = sqlite3_column_text(s, 0);
            if (name == nullptr) continue;
            for (CachedbTable *t = cachedbTables; t->name != nullptr; t++) {
                if (strcasecmp(t->name, reinterpret_cast<const char *>(name)) == 0) {
                    t->stored = sqlite3_column_int(s, 1);
                }
            }
        }
    }
    for (CachedbTable *t = cachedbTables; t->name != nullptr; t++) {
        // A table is converted whenever its stored version differs from the expected one, older or
        // newer. A failed conversion is logged but does not stop the opening.
        if (t->stored == t->version) continue;
        if (t->convert == nullptr) {
            tool_message(0, "Need to convert '%s' table from %d version to %d version!\n", t->name,
                         t->stored, t->version);
            continue;
        }
        tool_message(3, "Converting '%s' table from %d version to %d version...", t->name,
                     t->stored, t->version);
        if (t->convert(t->stored, t->version) == 0) {
            tool_message(3, "Success!\n");
        } else {
            tool_message(0, "FAILED!");
        }
    }
}

}  // namespace cachedb

// Runs in its own transaction, so a failure partway rolls back the rows already inserted.
int insertTVersion(void) {
    if (cachedbBegin() != 0) return -4;
    int rc = cachedb::insertVersionRows();
    if (rc != 0) {
        std::string error;
        cachedb::execScript("ROLLBACK;\n", &error);
        return rc;
    }
    return cachedbCommit();
}

// Returns -7 when the prepare fails, -4 when a bind fails, and -5 when the step fails.
int updateTVersion(const char *name, int version) {
    cachedb::State &st = cachedb::state();
    if (st.update_tversion.get() == nullptr &&
        cachedbPrepare(cachedb::kUpdateTVersionSql, st.update_tversion.out()) != 0) {
        return -7;
    }
    sqlite3_stmt *s = st.update_tversion.get();
    if (sqlite3_bind_int(s, 1, version) != SQLITE_OK) {
        tool_message(0, "updateTVersion: bind table version: %s\n", cachedb::errorText());
        return -4;
    }
    if (sqlite3_bind_text(s, 2, name, -1, SQLITE_TRANSIENT) != SQLITE_OK) {
        tool_message(0, "updateTVersion: bind table name: %s\n", cachedb::errorText());
        return -4;
    }
    if (cachedb::stepChange(s) != SQLITE_DONE) return -5;
    // A table without a row: record its version, so that the file states its
    // layout and the conversion is not repeated at every opening.
    if (sqlite3_changes(st.db) == 0) {
        int rc = insertRow(name, version);
        // Codes from insertRow are mapped onto the same ones: -4 stays -4, and any other failure
        // becomes -5.
        if (rc != 0) return rc == -4 ? -4 : -5;
    }
    return 0;
}

int convertTable(const char *name, int stored, int current, int target) {
    // Only a table with no recorded version whose expected version equals the target is handled.
    // For example, files stored 0 with current 1 and target 1 records version 1. Stored 1 with
    // current 2 returns -6.
    if (stored == 0 && current == target) return updateTVersion(name, target);
    tool_message(0, "Don't know how convert %s table from %d to %d versions!\n", name, stored,
                 current);
    return -6;
}
