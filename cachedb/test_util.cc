/*
 * Test helpers for the cachedb tests. RawDb opens a separate connection to a database file, so a
 * test can check what the run connection committed. exec and query run SQL and return text that a
 * test can compare as a whole. closeIfOpen and Verbosity reset process-wide state (the run
 * connection, and the quiet and verbose message levels) between tests.
 */
#include "cachedb/test_util.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "cachedb/cachedb.h"
#include "cachedb/internal.h"
#include "support/message.h"

namespace cachedb_test {

// A failed open only records a non-fatal test failure, so the test goes on; sqlite3_open can still
// set db_ on failure, and the destructor closes it.
RawDb::RawDb(const std::string &path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) {
        ADD_FAILURE() << "sqlite3_open " << path << ": " << sqlite3_errmsg(db_);
    }
}

RawDb::~RawDb() { sqlite3_close(db_); }

std::string exec(sqlite3 *db, const std::string &sql) {
    char *error = nullptr;
    std::string text;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        text = error != nullptr ? error : "error";
    }
    sqlite3_free(error);
    return text;
}

std::string query(sqlite3 *db, const std::string &sql) {
    sqlite3_stmt *s = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
        return std::string("ERROR: ") + sqlite3_errmsg(db);
    }
    std::string out;
    int rc;
    // Rows are read until the first code other than SQLITE_ROW; anything but SQLITE_DONE then
    // replaces everything read so far with the error text.
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        for (int i = 0; i < sqlite3_column_count(s); i++) {
            if (i > 0) out += "|";
            const unsigned char *t = sqlite3_column_text(s, i);
            out += t != nullptr ? reinterpret_cast<const char *>(t) : "~";
        }
        out += "\n";
    }
    if (rc != SQLITE_DONE) out = std::string("ERROR: ") + sqlite3_errmsg(db);
    sqlite3_finalize(s);
    return out;
}

std::string schemaOf(sqlite3 *db) {
    return query(db, "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY name;");
}

void closeIfOpen() {
    if (cachedbHandle() != nullptr) cachedbClose();
}

// The current globals are saved in the members before they are overwritten, and the destructor
// puts them back. quiet is forced to 0 for the test's lifetime.
Verbosity::Verbosity(int verbose_level) : quiet_(quiet), verbose_(verbose) {
    quiet = 0;
    verbose = verbose_level;
}

Verbosity::~Verbosity() {
    quiet = quiet_;
    verbose = verbose_;
}

}  // namespace cachedb_test
