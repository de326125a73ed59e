// Files of older layouts, built by SQL, converted on opening.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <string>

#include "cachedb/cachedb.h"
#include "cachedb/internal.h"
#include "cachedb/test_util.h"

namespace cachedb_test {
namespace {

// Two UUIDs beside kUuidA and kUuidB; in the ZE4-ZIZE test kUuidD holds the same container ID,
// 101, as kUuidA, with the later row.
const char kUuidC[] = "cccccccc-0000-4000-8000-000000000003";
const char kUuidD[] = "dddddddd-0000-4000-8000-000000000004";

// The files table and md5sums index already have the form of kNewSchema, with rows 1 to 3; every
// older layout here starts from it, so the converted files rows can be checked unchanged.
const char kFilesTable[] =
    "CREATE TABLE files(id integer primary key autoincrement, md5 char(32), size integer, "
    "path varchar(255));\n"
    "CREATE INDEX md5sums ON files ( size, path );\n"
    "INSERT INTO files(md5, size, path) VALUES('11111111111111111111111111111111', 3000, '/a');\n"
    "INSERT INTO files(md5, size, path) VALUES('22222222222222222222222222222222', 4000, '/b');\n"
    "INSERT INTO files(md5, size, path) VALUES('33333333333333333333333333333333', 5000, '/c');\n";

// TearDown runs closeIfOpen so that a test stopped by a failed ASSERT does not hand an open
// process-wide connection to the next test, since cachedbOpenIn requires a closed database.
class ConvertTest : public ::testing::Test {
  protected:
    void TearDown() override { closeIfOpen(); }

    std::string dbPath() const { return dbIn(tmp_.path()); }
    // The same path that cachedbOpenIn derives from a template directory.
    static std::string dbIn(const std::string &tdir) { return tdir + "/vc/cache.db"; }

    // Writes a file of an older layout with `sql` in template dir `tdir`.
    static void build(const std::string &tdir, const std::string &sql) {
        // build makes vc itself, so `tdir` must not have one yet. An ASSERT inside this void
        // helper returns only from build, and the calling test goes on to the opening.
        ASSERT_EQ(mkdir((tdir + "/vc").c_str(), 0755), 0);
        RawDb raw(dbIn(tdir));
        // exec gives the error text, and an empty string means success.
        ASSERT_EQ(exec(raw.get(), sql), "");
    }

    // The schema of a database created new.
    static std::string newSchema() {
        // A separate TempDir keeps the reference file apart from the converted one. The helper
        // opens and closes the process-wide database, so it is called only after cachedbClose.
        TempDir tmp;
        EXPECT_EQ(cachedbOpenIn(tmp.path().c_str()), 0);
        EXPECT_EQ(cachedbClose(), 0);
        RawDb raw(tmp.path() + "/vc/cache.db");
        return schemaOf(raw.get());
    }

    TempDir tmp_;
};

// Layout without version rows: caches(id, uid), uuids with row ids; with
// and without the icache index.
TEST_F(ConvertTest, LayoutWithoutVersionRows) {
    // Each pass has its own TempDir because build creates vc and fails if it exists.
    for (bool with_icache : {true, false}) {
        SCOPED_TRACE(with_icache ? "with icache" : "without icache");
        TempDir tmp;
        const std::string db = dbIn(tmp.path());
        // Old uses are (file id, uuid row id): file 1 is used by rows 1 and 2 (vpsids 101, 102),
        // file 2 by row 1, and file 3 by row 2.
        build(tmp.path(),
              std::string(kFilesTable) +
                  "CREATE TABLE caches(id integer, uid integer);\n"
                  "CREATE TABLE uuids(id integer primary key autoincrement, vpsid integer, uuid "
                  "char(36) UNIQUE);\n"
                  "CREATE INDEX iuuid ON uuids( vpsid );\n" +
                  (with_icache ? "CREATE INDEX icache ON caches( id, uid );\n" : "") +
                  "INSERT INTO uuids(vpsid, uuid) VALUES(101, '" + kUuidA +
                  "');\n"
                  "INSERT INTO uuids(vpsid, uuid) VALUES(102, '" +
                  kUuidB +
                  "');\n"
                  "INSERT INTO caches VALUES(1, 1);\nINSERT INTO caches VALUES(1, 2);\n"
                  "INSERT INTO caches VALUES(2, 1);\nINSERT INTO caches VALUES(3, 2);\n");
        // At verbosity 1, everything the opening prints to stderr is captured.
        Verbosity v(1);
        kqtest::CaptureFd err(2);
        ASSERT_EQ(cachedbOpenIn(tmp.path().c_str()), 0);
        // The first message comes from the failed read of tversions and leads to the conversion.
        // Without icache, a failed drop of that index is printed as expected and does not stop the
        // conversion.
        std::string expected =
            "Can't prepare 'SELECT * FROM tversions;': no such table: tversions\n"
            "Converting DB " +
            db + " to the new layout.\n\n";
        if (!with_icache)
            expected += "Error while dropping index no such index: icache, expected!\n";
        EXPECT_EQ(err.Finish(), expected);

        // The run goes on normally on the converted file.
        int *vpsids = nullptr, count = 0;
        // File 1 has the uuid rows 1 and 2, so the vpsids are 101 and 102 in either order; the sum
        // does not depend on the order.
        ASSERT_EQ(cachedbGetVpsIds(1, &vpsids, &count), 0);
        ASSERT_EQ(count, 2);
        EXPECT_EQ(vpsids[0] + vpsids[1], 101 + 102);
        free(vpsids);
        // The new file gets id 4, after the three kept rows, and its use row shows up below as
        // 4|2|1.
        EXPECT_EQ(cachedbNewFile("/d", 6000, "44444444444444444444444444444444", 2, 1), 0);
        ASSERT_EQ(cachedbClose(), 0);

        RawDb raw(db);
        EXPECT_EQ(schemaOf(raw.get()), newSchema());
        // Every old use row gains sourceid 1, the id of the "___" source that the conversion
        // creates.
        EXPECT_EQ(query(raw.get(), "SELECT * FROM caches;"), "1|1|1\n1|2|1\n2|1|1\n3|2|1\n4|2|1\n");
        EXPECT_EQ(query(raw.get(), "SELECT id, vpsid FROM uuids;"), "1|101\n2|102\n");
        EXPECT_EQ(query(raw.get(), "SELECT id, size, path FROM files;"),
                  "1|3000|/a\n2|4000|/b\n3|5000|/c\n4|6000|/d\n");
        // Version rows as a new database has them, with caches at 2.
        EXPECT_EQ(query(raw.get(), "SELECT * FROM tversions;"),
                  "files|1\ncaches|2\nuuids|1\nsources|1\n");
        EXPECT_EQ(query(raw.get(), "SELECT * FROM sources;"), "1|___\n");
    }
}

// ZE4-ZIZE: uuids(vpsid, uuid) and use rows by container ID.  Every known
// container gets a row id in the order of the old rows; a use row of an
// unknown container is dropped; a container ID held by two UUIDs goes to
// the lower row id.
TEST_F(ConvertTest, Ze4ZizeLayout) {
    // uuids has no id column here. Its rows, in this order, become ids 1 to 4: B/205, A/101,
    // C/303, D/101. So 101 maps to id 2 (A), not 4 (D), and the use row of 999 has no container.
    build(tmp_.path(),
          std::string(kFilesTable) +
              "CREATE TABLE caches(id integer, vpsid integer);\n"
              "CREATE TABLE uuids(vpsid integer, uuid char(36) UNIQUE);\n"
              "CREATE INDEX icache ON caches( id, vpsid );\n"
              "CREATE INDEX iuuid ON uuids( vpsid );\n"
              "INSERT INTO uuids VALUES(205, '" +
              kUuidB +
              "');\n"
              "INSERT INTO uuids VALUES(101, '" +
              kUuidA +
              "');\n"
              "INSERT INTO uuids VALUES(303, '" +
              kUuidC +
              "');\n"
              "INSERT INTO uuids VALUES(101, '" +
              kUuidD +
              "');\n"
              "INSERT INTO caches VALUES(1, 101);\nINSERT INTO caches VALUES(1, 205);\n"
              "INSERT INTO caches VALUES(2, 303);\nINSERT INTO caches VALUES(3, 999);\n"
              "INSERT INTO caches VALUES(3, 101);\n");
    Verbosity v(1);
    kqtest::CaptureFd err(2);
    // The opening finds no id column in uuids, reports this, and falls back to the ZE4-ZIZE
    // conversion. Only parts of the messages are matched because they contain the file path; each
    // part is matched exactly as printed.
    ASSERT_EQ(cachedbOpenIn(tmp_.path().c_str()), 0);
    std::string messages = err.Finish();
    for (const char *part : {"Converting DB ",
                             "SELECT vpsid FROM uuids WHERE id in (SELECT uid FROM "
                             "caches WHERE id = ?);': no such column: id\n",
                             "Try to convert from ZE4-ZIZE format...\n",
                             "Error while dropping index:no such index: iuuid, expected!\n",
                             "Error while dropping index: no such index: icache, expected!\n"}) {
        EXPECT_NE(messages.find(part), std::string::npos) << part << " in " << messages;
    }
    // The absence of this text shows the ZE4-ZIZE conversion took its success path.
    EXPECT_EQ(messages.find("Error while conversion"), std::string::npos) << messages;

    CacheUser *users = nullptr;
    int count = 0;
    // File 1 had uses by 101 and 205, which became uuid rows 2 (A) and 1 (B), both with the
    // default source. A set is used because the order is not fixed.
    ASSERT_EQ(cachedbGetFileUsers(1, &users, &count), 0);
    ASSERT_EQ(count, 2);
    std::set<std::string> holders;
    for (int i = 0; i < count; i++)
        holders.insert(std::string(users[i].uuid) + "/" + users[i].source);
    cachedbFreeUsers(users, count);
    EXPECT_EQ(holders,
              (std::set<std::string>{std::string(kUuidA) + "/___", std::string(kUuidB) + "/___"}));
    int uid = 0;
    // After the converted rows 1 to 4, the id sequence continues at 5.
    ASSERT_EQ(cachedbUpdateUUID(400, "eeeeeeee-0000-4000-8000-000000000005", &uid), 0);
    EXPECT_EQ(uid, 5);
    ASSERT_EQ(cachedbClose(), 0);

    RawDb raw(dbPath());
    EXPECT_EQ(schemaOf(raw.get()), newSchema());
    EXPECT_EQ(query(raw.get(), "SELECT * FROM uuids;"),
              std::string("1|205|") + kUuidB + "\n2|101|" + kUuidA + "\n3|303|" + kUuidC +
                  "\n4|101|" + kUuidD + "\n5|400|eeeeeeee-0000-4000-8000-000000000005\n");
    // Traced from the old rows: (1,101)→2, (1,205)→1, (2,303)→3, (3,999) dropped, (3,101)→2.
    EXPECT_EQ(query(raw.get(), "SELECT * FROM caches ORDER BY rowid;"),
              "1|2|1\n1|1|1\n2|3|1\n3|2|1\n");
    EXPECT_EQ(query(raw.get(), "SELECT * FROM tversions;"),
              "files|1\ncaches|2\nuuids|1\nsources|1\n");
    EXPECT_EQ(query(raw.get(), "SELECT count(*) FROM files;"), "3\n");
}

// A conversion that fails part-way is rolled back: the file keeps its old
// layout and rows, and the opening fails.
TEST_F(ConvertTest, FailedConversionLeavesTheFileAsItWas) {
    // The extra column leaves caches with 3 columns. The message below shows that the conversion
    // then supplies 4 values and fails part-way.
    build(
        tmp_.path(),
        std::string(kFilesTable) +
            "CREATE TABLE caches(id integer, uid integer, extra integer);\n"
            "CREATE TABLE uuids(id integer primary key autoincrement, vpsid integer, uuid char(36) "
            "UNIQUE);\n"
            "INSERT INTO caches VALUES(1, 1, 0);\n");
    // The snapshot is taken on a connection that closes at the end of the block, before the
    // opening.
    std::string before;
    {
        RawDb raw(dbPath());
        before = schemaOf(raw.get()) + query(raw.get(), "SELECT * FROM caches;");
    }
    kqtest::CaptureFd err(2);
    // -4 is the result of a failed conversion; the handle must then be null.
    EXPECT_EQ(cachedbOpenIn(tmp_.path().c_str()), -4);
    std::string messages = err.Finish();
    EXPECT_NE(messages.find("Error while conversion of " + dbPath() +
                            ":table caches has 3 columns but 4 values were supplied to the new "
                            "layout!\n"),
              std::string::npos)
        << messages;
    EXPECT_EQ(cachedbHandle(), nullptr);
    RawDb raw(dbPath());
    // An identical schema and identical caches rows show the partial conversion was rolled back.
    EXPECT_EQ(schemaOf(raw.get()) + query(raw.get(), "SELECT * FROM caches;"),
              before);
}

}  // namespace
}  // namespace cachedb_test
