// Conversions of older layouts of cache.db to the current one.
//
// Each conversion runs in one write transaction: a conversion that fails
// part-way is rolled back and leaves the file as it was, to be tried again
// at the next opening.
#include <string>

#include "cachedb/cachedb.h"
#include "cachedb/internal.h"
#include "support/message.h"

namespace cachedb {
namespace {

const char kBeginConversion[] = "BEGIN IMMEDIATE;\n";

// Layout without version rows: caches(id, uid) becomes caches(id, uid,
// sourceid) with every use in source 1, and tversions and sources appear.
const char kLayoutScript[] =
    "CREATE TABLE tversions(name varchar(32), version integer);\n"
    "CREATE TABLE sources(id integer primary key autoincrement, source varchar UNIQUE);\n"
    "CREATE INDEX isources ON sources( source );\n"
    "INSERT INTO sources VALUES(1,'___');\n"
    "ALTER TABLE caches RENAME TO oldcaches;\n"
    "CREATE TABLE caches(id integer, uid integer, sourceid integer);\n";
const char kLayoutDropIndex[] = "DROP INDEX icache;\n";
const char kLayoutFill[] =
    "CREATE INDEX icache ON caches( id, uid );\n"
    "INSERT INTO caches SELECT *, 1 FROM oldcaches;\n"
    "DROP TABLE oldcaches;\n";

// ZE4-ZIZE: uuids(vpsid, uuid) without row ids, and use rows that name the
// container by its container ID (in the column uid since the layout
// conversion).  A step with a message is an index drop whose failure is
// expected and only reported.
enum Failure { kFatal, kIuuidDrop, kIcacheDrop };
struct Step {
    const char *sql;
    Failure failure;
};

const Step kZe4Steps[] = {
    {"ALTER TABLE uuids RENAME TO olduuids;", kFatal},
    {"CREATE TABLE uuids(id integer primary key autoincrement, vpsid integer, uuid char(36) "
     "UNIQUE);",
     kFatal},
    {"INSERT INTO uuids(vpsid,uuid) SELECT * FROM olduuids;", kFatal},
    {"DROP INDEX IF EXISTS icache;\n", kFatal},
    {"ALTER TABLE caches RENAME TO oldcaches;\n", kFatal},
    {"CREATE TABLE caches(id integer, uid integer, sourceid integer);", kFatal},
    // One row per old use row whose container is known; a container ID held
    // by more than one UUID resolves to the lowest uid.
    {"INSERT INTO caches SELECT oldcaches.id, min(uuids.id), 1 FROM oldcaches JOIN uuids ON "
     "uuids.vpsid = oldcaches.uid GROUP BY oldcaches.rowid ORDER BY oldcaches.rowid;\n",
     kFatal},
    {"DROP TABLE olduuids;\n", kFatal},
    {"DROP TABLE oldcaches;\n", kFatal},
    {"DROP INDEX iuuid;\n", kIuuidDrop},
    {"CREATE INDEX iuuid ON uuids( vpsid );\n", kFatal},
    {"DROP INDEX icache;\n", kIcacheDrop},
    {"CREATE INDEX icache ON caches( id, uid );\n", kFatal},
};

int layoutFailed(const std::string &error) {
    tool_message(0, "Error while conversion of %s:%s to the new layout!", state().path.c_str(),
                 error.c_str());
    closeDatabase();
    return -4;
}

}  // namespace

int convertOldLayout() {
    std::string error;
    tool_message(0, "Converting DB %s to the new layout.\n", state().path.c_str());
    if (execScript(kBeginConversion, &error) != SQLITE_OK) return layoutFailed(error);
    if (execScript(kLayoutScript, &error) != SQLITE_OK) return layoutFailed(error);
    if (execScript(kLayoutDropIndex, &error) != SQLITE_OK) {
        tool_message(2, "Error while dropping index %s, expected!", error.c_str());
    }
    if (execScript(kLayoutFill, &error) != SQLITE_OK) return layoutFailed(error);
    int rc = insertVersionRows();
    if (rc != 0) {
        closeDatabase();
        return rc;
    }
    if (cachedbCommit() != 0) {
        closeDatabase();
        return -4;
    }
    return 0;
}

int convertFromZe4() {
    std::string error;
    bool ok = execScript(kBeginConversion, &error) == SQLITE_OK;
    for (const Step &step : kZe4Steps) {
        if (!ok) break;
        if (execScript(step.sql, &error) == SQLITE_OK) continue;
        if (step.failure == kIuuidDrop) {
            tool_message(2, "Error while dropping index:%s, expected!", error.c_str());
        } else if (step.failure == kIcacheDrop) {
            tool_message(2, "Error while dropping index: %s, expected!", error.c_str());
        } else {
            ok = false;
        }
    }
    if (ok && execScript("COMMIT;\n", &error) != SQLITE_OK) ok = false;
    if (!ok) {
        tool_message(0, "Error while conversion of %s:%s from to the new layout!",
                     state().path.c_str(), error.c_str());
        closeDatabase();
        return -4;
    }
    return 0;
}

}  // namespace cachedb
