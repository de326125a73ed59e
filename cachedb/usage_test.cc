// The figures of cache.db per container and for the host.
#include "cachedb/usage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cachedb/cachedb.h"
#include "cachedb/internal.h"
#include "cachedb/test_util.h"

namespace cachedb_test {
namespace {

// The uid is not part of the text; the test checks it separately.
std::string Show(const ContainerUsage &u) {
    return std::to_string(u.vpsid) + " " + u.uuid + " files " + std::to_string(u.files) +
           " shared " + std::to_string(u.bytes_shared) + " saved " + std::to_string(u.bytes_saved);
}

std::string Show(const UsageTotals &t) {
    return "containers " + std::to_string(t.containers) + " files " + std::to_string(t.files) +
           " uses " + std::to_string(t.uses) + " shared " + std::to_string(t.bytes_shared) +
           " saved " + std::to_string(t.bytes_saved);
}

// A file used by two containers, one used three times (one container from
// two sources), one used once, one whose only use names no container, one
// without use, and a container without files.
TEST(UsageTest, FiguresPerContainerAndHost) {
    TempDir tmp;
    const std::string db_path = tmp.path() + "/vc/cache.db";
    ASSERT_EQ(cachedbOpenIn(tmp.path().c_str()), 0);
    const char kUuidC[] = "cccccccc-0000-4000-8000-000000000003";
    // The uuids ids 1, 2 and 3 carry container IDs 102, 101 and 103, so the order by container ID
    // is not the order by id. uid 2 uses file 2 from sources 1 and 2. File 4's only use names uid
    // 99, which has no uuids row. The caches row for id 6 has no file, and file 5 has no use.
    ASSERT_EQ(exec(cachedbHandle(), "INSERT INTO uuids VALUES(1, 102, '" + std::string(kUuidB) +
                                        "');"
                                        "INSERT INTO uuids VALUES(2, 101, '" +
                                        std::string(kUuidA) +
                                        "');"
                                        "INSERT INTO uuids VALUES(3, 103, '" +
                                        std::string(kUuidC) +
                                        "');"
                                        "INSERT INTO sources VALUES(2, 'centos');"
                                        "INSERT INTO files VALUES(1, 'a', 1000, '/a');"
                                        "INSERT INTO files VALUES(2, 'b', 3001, '/b');"
                                        "INSERT INTO files VALUES(3, 'c', 500, '/c');"
                                        "INSERT INTO files VALUES(4, 'd', 50, '/d');"
                                        "INSERT INTO files VALUES(5, 'e', 70, '/e');"
                                        "INSERT INTO caches VALUES(1, 2, 1), (1, 1, 1);"
                                        "INSERT INTO caches VALUES(2, 2, 1), (2, 2, 2), (2, 1, 1);"
                                        "INSERT INTO caches VALUES(3, 1, 1);"
                                        "INSERT INTO caches VALUES(4, 99, 1);"
                                        "INSERT INTO caches VALUES(6, 2, 1);"),
              "");

    // The run's connection sees its own transaction.
    UsageTotals run;
    ASSERT_EQ(cachedbRunTotals(&run), SQLITE_OK);
    // 3 uuids rows. Files 1 to 4 have uses, so 4 files. Uses are 2 + 3 + 1 + 1 = 7, not counting
    // the row for missing file 6. Shared is 1000 + 3001 + 500 + 50 = 4551. Saved is 1000 * 1 +
    // 3001 * 2 = 7002, since files 3 and 4 have n = 1.
    const std::string host = "containers 3 files 4 uses 7 shared 4551 saved 7002";
    EXPECT_EQ(Show(run), host);
    ASSERT_EQ(cachedbClose(), 0);
    // After closing, the run handle is null, so the reading code returns SQLITE_MISUSE.
    EXPECT_EQ(cachedbRunTotals(&run), SQLITE_MISUSE);

    // The separate connection sees the rows only because cachedbClose committed the run
    // transaction.
    RawDb raw(db_path);
    std::vector<ContainerUsage> containers;
    UsageTotals totals;
    ASSERT_EQ(cachedbReadUsage(raw.get(), &containers, &totals), SQLITE_OK);
    EXPECT_EQ(Show(totals), host);
    // Container 102 (uid 1) gets 1000 / 2 = 500 from /a, 2000 from /b and 0 from /c, for 2500
    // saved from 1000 + 3001 + 500 = 4501 shared. Adding container 101's 4500 gives 7000, at most
    // the host's 7002.
    std::vector<std::string> shown;
    for (const ContainerUsage &u : containers) shown.push_back(Show(u));
    // 101: 1000 / 2 of /a, 3001 * 2 / 3 rounded down twice for /b.
    EXPECT_EQ(shown, (std::vector<std::string>{
                         "101 " + std::string(kUuidA) + " files 3 shared 7002 saved 4500",
                         "102 " + std::string(kUuidB) + " files 3 shared 4501 saved 2500",
                         "103 " + std::string(kUuidC) + " files 0 shared 0 saved 0",
                     }));
    // The first entry is container 101, whose uuids id is 2.
    EXPECT_EQ(containers[0].uid, 2);
}

// A file that was just created and closed has its schema but no uuids, files or caches rows.
TEST(UsageTest, EmptyDatabaseAndForeignFile) {
    TempDir tmp;
    ASSERT_EQ(cachedbOpenIn(tmp.path().c_str()), 0);
    ASSERT_EQ(cachedbClose(), 0);
    RawDb raw(tmp.path() + "/vc/cache.db");
    std::vector<ContainerUsage> containers;
    UsageTotals totals;
    ASSERT_EQ(cachedbReadUsage(raw.get(), &containers, &totals), SQLITE_OK);
    EXPECT_EQ(Show(totals), "containers 0 files 0 uses 0 shared 0 saved 0");
    EXPECT_TRUE(containers.empty());

    // A database without the tables is an error, not a host without files.
    RawDb other(tmp.path() + "/other.db");
    ASSERT_EQ(exec(other.get(), "CREATE TABLE t(x);"), "");
    // The totals statement fails to prepare because its tables are missing, and that error is
    // returned.
    EXPECT_EQ(cachedbReadUsage(other.get(), &containers, &totals), SQLITE_ERROR);
}

}  // namespace
}  // namespace cachedb_test
