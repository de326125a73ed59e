// Opening of cache.db: location, schema of a new file, conversions and the
// run transaction.
#include <errno.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "cachedb/cachedb.h"
#include "cachedb/internal.h"
#include "support/config.h"
#include "support/fileutil.h"
#include "support/message.h"

namespace {

const char kSchemaScript[] =
    "CREATE TABLE tversions(name varchar(32), version integer);\n"
    "CREATE TABLE files(id integer primary key autoincrement, md5 char(32), size integer, "
    "path varchar(255));\n"
    "CREATE TABLE sources(id integer primary key autoincrement, source varchar UNIQUE);\n"
    "INSERT INTO sources VALUES(1,'___');\n"
    "CREATE TABLE caches(id integer, uid integer, sourceid integer);\n"
    "CREATE TABLE uuids(id integer primary key autoincrement, vpsid integer, uuid char(36) "
    "UNIQUE);\n"
    "CREATE INDEX md5sums ON files ( size, path );\n"
    "CREATE INDEX icache ON caches( id, uid );\n"
    "CREATE INDEX isources ON sources( source );\n"
    "CREATE INDEX iuuid ON uuids( vpsid );\n";

// Fails with -4 and closes the connection.
int failClosed() {
    cachedb::closeDatabase();
    return -4;
}

// Schema and version rows of a new file, in one transaction.
int createSchema() {
    const std::string &path = cachedb::state().path;
    std::string error;
    int rc = cachedb::beginWrite(&error);
    if ((rc & 0xff) == SQLITE_BUSY) return failClosed();  // reported
    if (rc != SQLITE_OK || cachedb::execScript(kSchemaScript, &error) != SQLITE_OK) {
        tool_message(0, "Error while creation of %s:%s", path.c_str(), error.c_str());
        return failClosed();
    }
    rc = cachedb::insertVersionRows();
    if (rc != 0) {
        cachedb::closeDatabase();
        return rc;
    }
    return cachedbCommit() == 0 ? 0 : failClosed();
}

// Existing file: converts a file without version rows, then compares the
// versions.  Sets *converted when the layout was converted.
int openExisting(bool *converted) {
    cachedb::State &st = cachedb::state();
    int rc = cachedbPrepare(cachedb::kSelectTVersionsSql, st.select_tversions.out());
    if (rc != SQLITE_OK) {
        // Only a missing table marks the old layout; a file that is not a
        // database, or is held by another process, is left alone.
        if ((rc & 0xff) != SQLITE_ERROR) return -4;
        if (cachedb::reopenDatabase() != 0) return -3;
        rc = cachedb::convertOldLayout();
        if (rc != 0) return rc;
        *converted = true;
        if (cachedbPrepare(cachedb::kSelectTVersionsSql, st.select_tversions.out()) != 0) {
            tool_message(0, "Subsequent prepare of SelectTVersions failed after convert!\n");
            return -5;
        }
    }
    cachedb::checkVersions();
    return 0;
}

// Run transaction and statements.  A file converted from the layout without
// version rows whose uuids have no row ids is a ZE4-ZIZE file: converted
// here.
int beginRun(bool converted) {
    cachedb::State &st = cachedb::state();
    if (cachedbBegin() != 0) return failClosed();
    int rc = cachedbPrepare(cachedb::kStatementSql[cachedb::kGetVpsIds],
                            st.ops[cachedb::kGetVpsIds].out());
    if (rc != SQLITE_OK) {
        if (!converted || (rc & 0xff) != SQLITE_ERROR) return -4;
        if (cachedb::reopenDatabase() != 0) return -3;
        tool_message(0, "Try to convert from ZE4-ZIZE format...");
        if (cachedb::convertFromZe4() != 0) return -4;
        if (cachedbBegin() != 0) return failClosed();
        if (cachedbPrepare(cachedb::kStatementSql[cachedb::kGetVpsIds],
                           st.ops[cachedb::kGetVpsIds].out()) != 0) {
            return -4;
        }
    }
    rc = cachedb::prepareStatements(cachedb::kGetVpsIds + 1);
    return rc == 0 ? cachedb::prepareUnitStatements() : rc;
}

}  // namespace

int cachedbOpenIn(const char *tdir) {
    cachedb::State &st = cachedb::state();
    if (st.db != nullptr) {
        tool_message(0, "Can't open database: %s", "already open");
        return -3;
    }
    char dir[kMaxPath];
    int n = snprintf(dir, sizeof dir, "%s%s", tdir, "/vc");
    if (n < 0 || static_cast<size_t>(n) >= sizeof dir) {
        tool_message(0, "%s: %s", tdir, strerror(ENAMETOOLONG));
        return -1;
    }
    if (mkdir(dir, 0755) != 0 && errno != EEXIST) {
        tool_message(0, "%s: %s", dir, strerror(errno));
        return -1;
    }
    char path[kMaxPath];
    n = snprintf(path, sizeof path, "%s/%s", dir, "cache.db");
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) {
        tool_message(0, "%s: %s", dir, strerror(ENAMETOOLONG));
        return -2;
    }
    st.path = path;

    bool is_new = false;
    struct stat sb;
    if (stat(path, &sb) != 0) {
        if (errno != ENOENT) {
            tool_message(0, "%s: %s", path, strerror(errno));
            return -2;
        }
        is_new = true;
    } else if (sb.st_size == 0) {
        is_new = true;
    }

    if (cachedb::reopenDatabase() != 0) return -3;
    bool converted = false;
    int rc = is_new ? createSchema() : openExisting(&converted);
    if (rc == 0) rc = beginRun(converted);
    if (rc != 0) cachedb::closeDatabase();
    return rc;
}

int cachedbOpen(void) { return cachedbOpenIn(template_dir); }
