// The report's read of cache.db: read-only, one committed state, and
// never a wait for a writer.
#include "report/snapshot.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "cachedb/cachedb.h"
#include "cachedb/internal.h"
#include "cachedb/test_util.h"

namespace cachedb_test {
namespace {

using Clock = std::chrono::steady_clock;

// A cache.db with one file used by two containers (1000 bytes shared and
// saved once) in `dir`/vc.
std::string MakeDatabase(const std::string &dir) {
    EXPECT_EQ(cachedbOpenIn(dir.c_str()), 0);
    int a = 0, b = 0;
    EXPECT_EQ(cachedbUpdateUUID(101, kUuidA, &a), 0);
    EXPECT_EQ(cachedbUpdateUUID(102, kUuidB, &b), 0);
    EXPECT_EQ(cachedbNewFile("/f", 1000, "11111111111111111111111111111111", a, 1), 0);
    EXPECT_EQ(cachedbNewCache(1, b, 1), 0);
    EXPECT_EQ(cachedbClose(), 0);
    return dir + "/vc/cache.db";
}

std::string Totals(const Snapshot &s) {
    return std::to_string(s.containers.size()) + " containers, " + std::to_string(s.totals.files) +
           " files, " + std::to_string(s.totals.uses) + " uses, " +
           std::to_string(s.totals.bytes_shared) + " shared, " +
           std::to_string(s.totals.bytes_saved) + " saved";
}

const char kCommitted[] = "2 containers, 1 files, 2 uses, 1000 shared, 1000 saved";

// Adds a third use and a new file in the holder's open transaction.
void ChangeInTransaction(sqlite3 *holder) {
    ASSERT_EQ(
        exec(holder,
             "INSERT INTO uuids(vpsid, uuid) VALUES(103, 'cccccccc-0000-4000-8000-000000000003');"
             "INSERT INTO caches VALUES(1, 3, 1);"
             "INSERT INTO files(md5, size, path) VALUES('2', 500, '/g');"),
        "");
}

// Another connection holds the database as a kqcache run does (its write
// lock from the start), as an exclusive transaction, and as a run whose
// changes outgrew its page cache: the report reads the committed state
// while it can and otherwise fails at once as busy.
TEST(SnapshotTest, HeldDatabase) {
    struct Case {
        const char *what;
        const char *begin;
        bool spill;
        SnapshotResult result;
    };
    const Case cases[] = {
        {"write lock, nothing written", "BEGIN IMMEDIATE;", false, SnapshotResult::kOk},
        {"exclusive", "BEGIN EXCLUSIVE;", false, SnapshotResult::kBusy},
        {"write lock, changes spilled", "BEGIN IMMEDIATE;", true, SnapshotResult::kBusy},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        const std::string path = MakeDatabase(tmp.path());
        RawDb holder(path);
        if (c.spill) {
            ASSERT_EQ(exec(holder.get(), "PRAGMA cache_size = 2;"), "");
        }
        ASSERT_EQ(exec(holder.get(), c.begin), "");
        ChangeInTransaction(holder.get());
        if (c.spill) {
            ASSERT_EQ(
                exec(holder.get(),
                     "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < "
                     "3000) "
                     "INSERT INTO files(md5, size, path) SELECT 'x', i, '/spill/' || i FROM n;"),
                "");
        }
        Snapshot snapshot;
        std::string error;
        Clock::time_point start = Clock::now();
        SnapshotResult result = read_snapshot(path, &snapshot, &error);
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        EXPECT_LT(seconds, 0.5) << "the read waited";
        EXPECT_EQ(result, c.result) << error;
        if (c.result == SnapshotResult::kOk) {
            EXPECT_EQ(Totals(snapshot), kCommitted);
        } else {
            EXPECT_NE(error.find("locked"), std::string::npos) << error;
        }
        // Once the holder is done, its committed state is read.
        ASSERT_EQ(exec(holder.get(), "COMMIT;"), "");
        ASSERT_EQ(read_snapshot(path, &snapshot, &error), SnapshotResult::kOk) << error;
        EXPECT_EQ(snapshot.totals.uses, 3);
    }
}

// A run killed after its changes reached the file leaves a hot journal:
// the report does not undo it (it writes nothing) and says so; the next
// writer's opening undoes it and the report then reads the state before
// the killed run.
TEST(SnapshotTest, InterruptedRun) {
    TempDir tmp;
    const std::string path = MakeDatabase(tmp.path());
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        sqlite3 *db = nullptr;
        if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) _exit(2);
        const char *sql =
            "PRAGMA cache_size = 2; BEGIN IMMEDIATE; "
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
            "INSERT INTO files(md5, size, path) SELECT 'x', i, '/crash/' || i FROM n;"
            "INSERT INTO caches SELECT id, 1, 1 FROM files WHERE path LIKE '/crash/%';";
        _exit(sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    struct stat journal;
    ASSERT_EQ(stat((path + "-journal").c_str(), &journal), 0);
    ASSERT_GT(journal.st_size, 0);

    Snapshot snapshot;
    std::string error;
    EXPECT_EQ(read_snapshot(path, &snapshot, &error), SnapshotResult::kRecovery) << error;
    struct stat after;
    ASSERT_EQ(stat((path + "-journal").c_str(), &after), 0);
    EXPECT_EQ(after.st_size, journal.st_size) << "the report changed the journal";

    ASSERT_EQ(cachedbOpenIn(tmp.path().c_str()), 0);
    ASSERT_EQ(cachedbClose(), 0);
    ASSERT_EQ(read_snapshot(path, &snapshot, &error), SnapshotResult::kOk) << error;
    EXPECT_EQ(Totals(snapshot), kCommitted);
}

TEST(SnapshotTest, FilesThatAreNoCacheDatabase) {
    TempDir tmp;
    Snapshot snapshot;
    std::string error;
    EXPECT_EQ(read_snapshot(tmp.path() + "/none.db", &snapshot, &error), SnapshotResult::kMissing);
    EXPECT_FALSE(kqtest::Exists(tmp.path() + "/none.db")) << "the read created the file";
    kqtest::WriteFile(tmp.path() + "/text.db",
              "not a database, just some text that is long enough to be read\n");
    EXPECT_EQ(read_snapshot(tmp.path() + "/text.db", &snapshot, &error),
              SnapshotResult::kUnreadable);
    EXPECT_NE(error.find("not a database"), std::string::npos) << error;
    {
        RawDb other(tmp.path() + "/other.db");
        ASSERT_EQ(exec(other.get(), "CREATE TABLE files(x);"), "");
    }
    EXPECT_EQ(read_snapshot(tmp.path() + "/other.db", &snapshot, &error),
              SnapshotResult::kUnreadable);
    EXPECT_EQ(read_snapshot(tmp.path(), &snapshot, &error), SnapshotResult::kUnreadable);
}

// Names that mean something in a URI reach the file they name, and the
// read leaves no file behind.
TEST(SnapshotTest, PathsWithUriCharacters) {
    TempDir tmp;
    const std::string dir = tmp.path() + "/a?b#c%41 d&mode=rw";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    const std::string path = MakeDatabase(dir);
    EXPECT_EQ(read_only_uri("/x/a?b#c%41 d"), "file:/x/a%3Fb%23c%2541%20d?mode=ro");
    Snapshot snapshot;
    std::string error;
    ASSERT_EQ(read_snapshot(path, &snapshot, &error), SnapshotResult::kOk) << error;
    EXPECT_EQ(Totals(snapshot), kCommitted);
    EXPECT_FALSE(kqtest::Exists(path + "-journal"));
    EXPECT_FALSE(kqtest::Exists(tmp.path() + "/a"));
}

}  // namespace
}  // namespace cachedb_test
