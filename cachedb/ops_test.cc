// The operations of the cache database on a real file, and the query plans
// of the lookups.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "cachedb/cachedb.h"
#include "cachedb/internal.h"
#include "cachedb/test_util.h"

namespace cachedb_test {
namespace {

// Each text is exactly the 32 characters that an md5 binding takes.
const char kMd5One[] = "11111111111111111111111111111111";
const char kMd5Two[] = "22222222222222222222222222222222";

// Each test opens a new cache database in its own temporary directory, so ids start from an empty
// file. TearDown closes the database only if the test left it open.
class OpsTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(cachedbOpenIn(tmp_.path().c_str()), 0); }
    void TearDown() override { closeIfOpen(); }

    // Returns the rows of `text` on the open connection, columns joined by '|', one line per row.
    static std::string sql(const std::string &text) { return query(cachedbHandle(), text); }

    TempDir tmp_;
};

// A second call for the same UUID keeps its row and id and only replaces the vpsid. B's id is read
// back rather than assumed to be 2.
TEST_F(OpsTest, UpdateUUIDKeepsOneRowPerUuid) {
    int uid = 0;
    ASSERT_EQ(cachedbUpdateUUID(101, kUuidA, &uid), 0);
    EXPECT_EQ(uid, 1);
    uid = 0;
    ASSERT_EQ(cachedbUpdateUUID(202, kUuidA, &uid), 0);
    EXPECT_EQ(uid, 1);
    int b = 0;
    ASSERT_EQ(cachedbUpdateUUID(303, kUuidB, &b), 0);
    EXPECT_EQ(cachedbUpdateUUID(404, kUuidB, nullptr), 0);
    // Ids are the engine's: an ignored insert may use one up.
    EXPECT_EQ(sql("SELECT * FROM uuids;"),
              std::string("1|202|") + kUuidA + "\n" + std::to_string(b) + "|404|" + kUuidB + "\n");

    // A UUID text is bound with at most 36 bytes and never read past its end.
    std::string longer = std::string(kUuidA) + "-tail";
    // Only the first 36 bytes are bound, so this matches A's row: id 1, with vpsid becoming 505.
    ASSERT_EQ(cachedbUpdateUUID(505, longer.c_str(), &uid), 0);
    EXPECT_EQ(uid, 1);
    ASSERT_EQ(cachedbUpdateUUID(606, "short", &uid), 0);
    EXPECT_EQ(sql("SELECT id FROM uuids WHERE uuid = 'short';"), std::to_string(uid) + "\n");
    // Rows in id order: A with 505, B with 404, then "short" with its 5-byte uuid.
    EXPECT_EQ(sql("SELECT vpsid, length(uuid) FROM uuids ORDER BY id;"), "505|36\n404|36\n606|5\n");
}

// A repeated name returns the id it already has, and a null id pointer is accepted. Names keep
// their insertion order in ids.
TEST_F(OpsTest, GetSourceIdAddsNewNamesOnce) {
    int id = 0;
    ASSERT_EQ(cachedbGetSourceId("___", &id), 0);
    EXPECT_EQ(id, 1);
    EXPECT_EQ(sql("SELECT count(*) FROM sources;"), "1\n");
    int centos = 0;
    ASSERT_EQ(cachedbGetSourceId("centos-7", &centos), 0);
    id = 0;
    ASSERT_EQ(cachedbGetSourceId("centos-7", &id), 0);
    EXPECT_EQ(id, centos);
    EXPECT_EQ(cachedbGetSourceId("debian-12", nullptr), 0);
    EXPECT_EQ(sql("SELECT source FROM sources ORDER BY id;"), "___\ncentos-7\ndebian-12\n");
    EXPECT_EQ(sql("SELECT id FROM sources WHERE source = 'centos-7';"),
              std::to_string(centos) + "\n");
}

TEST_F(OpsTest, NewFileTakesItsIdFromTheSequence) {
    // Seeding the sequence at 41 makes the next AUTOINCREMENT id 42. The file row and its use both
    // show 42.
    ASSERT_EQ(exec(cachedbHandle(), "INSERT INTO sqlite_sequence VALUES('files', 41);"), "");
    ASSERT_EQ(cachedbNewFile("/usr/bin/tool", 70000, kMd5One, 7, 3), 0);
    EXPECT_EQ(sql("SELECT * FROM files;"), std::string("42|") + kMd5One + "|70000|/usr/bin/tool\n");
    EXPECT_EQ(sql("SELECT * FROM caches ORDER BY id, uid;"), "42|7|3\n");

    // Sizes are 64-bit; an md5 text is bound with its first 32 characters.
    std::string long_md5 = std::string(kMd5Two) + "ff";
    // 5000000000 does not fit in 32 bits. The extra "ff" is dropped at binding, so the lookup with
    // kMd5Two finds the file as id 43.
    ASSERT_EQ(cachedbNewFile("/big", 5000000000LL, long_md5.c_str(), 7, 1), 0);
    int id = 0;
    ASSERT_EQ(cachedbFindFile("/big", 5000000000LL, kMd5Two, &id), 0);
    EXPECT_EQ(id, 43);
    EXPECT_EQ(sql("SELECT id, uid FROM caches WHERE id = 43;"), "43|7\n");
}

// The three files get ids 1, 2 and 3. Only ids 1 and 2 have size 3000, returned in id order.
TEST_F(OpsTest, LookupsByPathSizeAndDigest) {
    ASSERT_EQ(cachedbNewFile("/etc/x", 3000, kMd5One, 1, 1), 0);
    ASSERT_EQ(cachedbNewFile("/etc/x", 3000, kMd5Two, 2, 1), 0);
    ASSERT_EQ(cachedbNewFile("/etc/x", 3001, kMd5One, 1, 1), 0);

    FileMatch *matches = nullptr;
    int count = 0;
    ASSERT_EQ(cachedbFindFilesByPathSize("/etc/x", 3000, &matches, &count), 0);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(matches[0].id, 1);
    EXPECT_STREQ(matches[0].md5, kMd5One);
    EXPECT_EQ(matches[1].id, 2);
    EXPECT_STREQ(matches[1].md5, kMd5Two);
    free(matches);

    // No match leaves the results alone.
    FileMatch sentinel{};
    matches = &sentinel;
    count = 99;
    // A wrong size or a wrong path both give 1, and the sentinel pointer and count stay as they
    // were.
    EXPECT_EQ(cachedbFindFilesByPathSize("/etc/x", 2999, &matches, &count), 1);
    EXPECT_EQ(cachedbFindFilesByPathSize("/etc/y", 3000, &matches, &count), 1);
    EXPECT_EQ(matches, &sentinel);
    EXPECT_EQ(count, 99);

    int id = 0;
    EXPECT_EQ(cachedbFindFile("/etc/x", 3000, kMd5Two, &id), 0);
    EXPECT_EQ(id, 2);
    // Size 3001 exists only with kMd5One (id 3), so kMd5Two misses. The next call finds id 3 but
    // gets a null pointer, so `id` stays 2.
    EXPECT_EQ(cachedbFindFile("/etc/x", 3001, kMd5Two, &id), 1);
    EXPECT_EQ(cachedbFindFile("/etc/x", 3001, kMd5One, nullptr), 0);
    EXPECT_EQ(id, 2);
}

// Source 1 reads back as "___" although this test never adds it. "extra" gets the next source id.
TEST_F(OpsTest, UsersCountsAndContainerIds) {
    int a = 0, b = 0, extra = 0, id = 0;
    ASSERT_EQ(cachedbUpdateUUID(101, kUuidA, &a), 0);
    ASSERT_EQ(cachedbUpdateUUID(102, kUuidB, &b), 0);
    ASSERT_EQ(cachedbGetSourceId("extra", &extra), 0);
    ASSERT_EQ(cachedbNewFile("/lib/x.so", 9000, kMd5One, a, 1), 0);
    ASSERT_EQ(cachedbFindFile("/lib/x.so", 9000, kMd5One, &id), 0);

    // The file is counted once for A and not for B, until cachedbNewCache adds B's use.
    EXPECT_EQ(cachedbCountCaches(id, a), 1);
    EXPECT_EQ(cachedbCountCaches(id, b), 0);
    ASSERT_EQ(cachedbNewCache(id, b, extra), 0);
    EXPECT_EQ(cachedbCountCaches(id, b), 1);

    CacheUser *users = nullptr;
    int count = 0;
    // Users come back in A, B order with each use's source name, and are released with
    // cachedbFreeUsers. The vpsid array is released with free.
    ASSERT_EQ(cachedbGetFileUsers(id, &users, &count), 0);
    ASSERT_EQ(count, 2);
    EXPECT_STREQ(users[0].uuid, kUuidA);
    EXPECT_STREQ(users[0].source, "___");
    EXPECT_STREQ(users[1].uuid, kUuidB);
    EXPECT_STREQ(users[1].source, "extra");
    cachedbFreeUsers(users, count);

    int *vpsids = nullptr;
    ASSERT_EQ(cachedbGetVpsIds(id, &vpsids, &count), 0);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(vpsids[0], 101);
    EXPECT_EQ(vpsids[1], 102);
    free(vpsids);

    // An id with no uses gives 1 from both lookups.
    EXPECT_EQ(cachedbGetFileUsers(id + 1, &users, &count), 1);
    EXPECT_EQ(cachedbGetVpsIds(id + 1, &vpsids, &count), 1);
}

// Files get ids 1 to 3 in insertion order. File 2 is used by both A and B.
TEST_F(OpsTest, DeletesKeepFilesThatOthersUse) {
    int a = 0, b = 0;
    ASSERT_EQ(cachedbUpdateUUID(101, kUuidA, &a), 0);
    ASSERT_EQ(cachedbUpdateUUID(102, kUuidB, &b), 0);
    ASSERT_EQ(cachedbNewFile("/only-a", 3000, kMd5One, a, 1), 0);  // id 1
    ASSERT_EQ(cachedbNewFile("/shared", 3000, kMd5One, a, 1), 0);  // id 2
    ASSERT_EQ(cachedbNewCache(2, b, 1), 0);
    ASSERT_EQ(cachedbNewFile("/only-b", 3000, kMd5Two, b, 1), 0);  // id 3

    // By path: the one use goes, the file stays until the unused are dropped.
    ASSERT_EQ(cachedbDeleteCacheByPath(kUuidB, "/only-b"), 0);
    // Deleting by path removes only B's use of "/only-b". The file row stays until
    // cachedbDeleteUnusedFiles drops files that have no use.
    EXPECT_EQ(sql("SELECT * FROM caches ORDER BY id, uid;"), "1|1|1\n2|1|1\n2|2|1\n");
    EXPECT_EQ(sql("SELECT id FROM files ORDER BY id;"), "1\n2\n3\n");
    ASSERT_EQ(cachedbDeleteUnusedFiles(), 0);
    EXPECT_EQ(sql("SELECT id FROM files ORDER BY id;"), "1\n2\n");

    // A whole container: its uses, its row and the files only it used.
    ASSERT_EQ(cachedbDeleteVPS(kUuidA), 0);
    EXPECT_EQ(sql("SELECT * FROM caches ORDER BY id, uid;"), "2|2|1\n");
    EXPECT_EQ(sql("SELECT id, path FROM files;"), "2|/shared\n");
    EXPECT_EQ(sql("SELECT uuid FROM uuids;"), std::string(kUuidB) + "\n");
}

// Until cachedbClose, another connection to the file sees none of the run's rows.
TEST_F(OpsTest, ChangesBecomeDurableAtClose) {
    ASSERT_EQ(cachedbNewFile("/pending", 3000, kMd5One, 1, 1), 0);
    RawDb raw(tmp_.path() + "/vc/cache.db");
    EXPECT_EQ(query(raw.get(), "SELECT count(*) FROM files;"), "0\n");
    ASSERT_EQ(cachedbClose(), 0);
    EXPECT_EQ(query(raw.get(), "SELECT path FROM files;"), "/pending\n");
}

// Missing texts and a closed database are refused through the binding
// results, without touching the database.
TEST_F(OpsTest, MissingTextsAndClosedDatabase) {
    int id = 0;
    FileMatch *matches = nullptr;
    CacheUser *users = nullptr;
    int *vpsids = nullptr;
    // Every call runs once with the database open and once closed. Null texts fail at binding
    // either way, and stderr is captured to check the messages.
    for (bool closed : {false, true}) {
        SCOPED_TRACE(closed ? "closed" : "open");
        if (closed) {
            ASSERT_EQ(cachedbClose(), 0);
        }
        kqtest::CaptureFd err(2);
        EXPECT_EQ(cachedbFindFilesByPathSize(nullptr, 1, &matches, &id), -1);
        // When open, the path and size bind and the null md5 fails third, giving -3. When closed,
        // the first binding already fails, giving -1.
        EXPECT_EQ(cachedbFindFile("/x", 1, nullptr, &id), closed ? -1 : -3);
        EXPECT_EQ(cachedbNewFile(nullptr, 1, kMd5One, 1, 1), -1);
        EXPECT_EQ(cachedbUpdateUUID(1, nullptr, &id), -1);
        EXPECT_EQ(cachedbGetSourceId(nullptr, &id), -1);
        EXPECT_EQ(cachedbDeleteCacheByPath(kUuidA, nullptr), -1);
        EXPECT_EQ(cachedbDeleteVPS(nullptr), -1);
        // Calls that take only integers fail only when closed. cachedbDeleteUnusedFiles reports
        // this as 1, not -1.
        if (closed) {
            EXPECT_EQ(cachedbCountCaches(1, 1), -1);
            EXPECT_EQ(cachedbNewCache(1, 1, 1), -1);
            EXPECT_EQ(cachedbGetFileUsers(1, &users, &id), -1);
            EXPECT_EQ(cachedbGetVpsIds(1, &vpsids, &id), -1);
            EXPECT_EQ(cachedbDeleteUnusedFiles(), 1);
        }
        std::string messages = err.Finish();
        EXPECT_NE(messages.find("TODO\n"), std::string::npos);
        EXPECT_NE(messages.find("cachedbDeleteVPS: bind uuid: "), std::string::npos);
    }
    // No failing call wrote any of its output parameters.
    EXPECT_EQ(matches, nullptr);
    EXPECT_EQ(users, nullptr);
    EXPECT_EQ(vpsids, nullptr);
    EXPECT_EQ(id, 0);
}

// The removals of a clean in one statement leave the database as one
// cachedbDeleteCacheByPath per path does, and the file's schema as it was.
TEST(DeleteCachesByPathsTest, SameRowsAsOneDeletePerPath) {
    // Files 1 and 2 share "/etc/a" with different sizes, and caches holds (3, 1, 1) twice. Path 4
    // contains quotes, '%' and '_', which must match only as literal text.
    const std::string fixture =
        std::string("INSERT INTO uuids(id, vpsid, uuid) VALUES(1, 101, '") + kUuidA +
        "'), (2, 102, '" + kUuidB +
        "');"
        "INSERT INTO files(id, md5, size, path) VALUES(1, 'x', 10, '/etc/a'), (2, 'x', 20, "
        "'/etc/a'), (3, 'x', 10, '/etc/b'), (4, 'x', 10, '/it''s \"q\" %_'), (5, 'x', 10, "
        "'/keep'), (6, 'x', 10, '/only-b');"
        "INSERT INTO caches VALUES(1, 1, 1), (1, 2, 1), (2, 1, 1), (3, 1, 1), (3, 1, 1), "
        "(4, 1, 1), (5, 1, 1), (6, 2, 1);";
    // "/missing" matches no file, and "/etc/b" is listed twice, which must change nothing.
    const char *const paths[] = {"/etc/a",  "/etc/b",   "/it's \"q\" %_",
                                 "/only-b", "/missing", "/etc/b"};
    const size_t count = sizeof paths / sizeof paths[0];
    std::string rows[2], schema[2];
    // Batch 0 deletes one path per call and batch 1 uses one statement; each starts from a new
    // directory with the same fixture.
    for (int batch = 0; batch < 2; batch++) {
        SCOPED_TRACE(batch ? "one statement" : "one delete per path");
        closeIfOpen();
        TempDir tmp;
        ASSERT_EQ(cachedbOpenIn(tmp.path().c_str()), 0);
        ASSERT_EQ(exec(cachedbHandle(), fixture), "");
        if (batch) {
            ASSERT_EQ(cachedbDeleteCachesByPaths(kUuidA, paths, count), 0);
            // The temporary table is left empty for the next clean.
            EXPECT_EQ(query(cachedbHandle(), "SELECT count(*) FROM temp.clean_paths;"), "0\n");
        } else {
            for (const char *path : paths) ASSERT_EQ(cachedbDeleteCacheByPath(kUuidA, path), 0);
        }
        ASSERT_EQ(cachedbDeleteUnusedFiles(), 0);
        rows[batch] = query(cachedbHandle(), "SELECT * FROM caches ORDER BY id, uid;") + "--\n" +
                      query(cachedbHandle(), "SELECT id, size, path FROM files ORDER BY id;");
        ASSERT_EQ(cachedbClose(), 0);
        RawDb raw(tmp.path() + "/vc/cache.db");
        schema[batch] = schemaOf(raw.get());
    }
    // A's uses of files 1 to 4 go, and B's uses and A's use of "/keep" remain. Files 2, 3 and 4
    // are then unused and dropped.
    EXPECT_EQ(rows[0], "1|2|1\n5|1|1\n6|2|1\n--\n1|10|/etc/a\n5|10|/keep\n6|10|/only-b\n");
    EXPECT_EQ(rows[1], rows[0]);
    EXPECT_EQ(schema[1], schema[0]);
    // The temporary table lives in the connection's temp database, so the closed file's schema
    // never contains it.
    EXPECT_EQ(schema[1].find("clean_paths"), std::string::npos) << schema[1];
}

// The lookups of a run search the indexes; none scans a table.
TEST_F(OpsTest, LookupsAreIndexSearches) {
    // For each of these statements, the query plan must show a SEARCH and no SCAN.
    const cachedb::StatementId lookups[] = {
        cachedb::kGetVpsIds,      cachedb::kFindByPathSize, cachedb::kFindFile,
        cachedb::kGetFileUsers,   cachedb::kCountCaches,    cachedb::kSelectUuidId,
        cachedb::kSelectSourceId,
    };
    for (cachedb::StatementId id : lookups) {
        std::string text = cachedb::kStatementSql[id];
        SCOPED_TRACE(text);
        std::string plan = sql("EXPLAIN QUERY PLAN " + text);
        EXPECT_NE(plan.find("SEARCH"), std::string::npos) << plan;
        EXPECT_EQ(plan.find("SCAN"), std::string::npos) << plan;
    }
    std::string plan =
        sql(std::string("EXPLAIN QUERY PLAN ") + cachedb::kStatementSql[cachedb::kFindByPathSize]);
    // The path-and-size lookup must use the md5sums index on both size and path.
    EXPECT_NE(plan.find("SEARCH files USING INDEX md5sums (size=? AND path=?)"), std::string::npos)
        << plan;
}

}  // namespace
}  // namespace cachedb_test
