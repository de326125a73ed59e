// kqcache end to end: cache.db held by another process, and changes that
// the database refuses in the middle of a run.  Whatever the database does
// not record, no file of the containers is changed for.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/kqcache_fixture.h"

namespace kqcache_e2e {
namespace {

// The wait of the simulated kqcache for a held database, in seconds.
constexpr int kWaitSeconds = 5;
const char kDbPath[] = "/kq/template/vc/cache.db";

const std::string kWaiting =
    M("Cache database %s is in use by another process, waiting up to %d seconds...", kDbPath,
      kWaitSeconds);
const std::string kInUse =
    M("Cache database %s is in use by another process. Please try later!", kDbPath);

std::string Refused(int id) {
    return M("The cache database refused a change; Container %d is not processed further", id);
}

// A connection of another process (this test) to the host's cache.db.
class OtherConnection {
  public:
    explicit OtherConnection(const TestHost &h) {
        std::string path = kqsim::template_dir(h.host()) + "/vc/cache.db";
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
            sqlite3_close(db_);
            db_ = nullptr;
        }
    }
    ~OtherConnection() { sqlite3_close(db_); }
    OtherConnection(const OtherConnection &) = delete;
    OtherConnection &operator=(const OtherConnection &) = delete;

    // "" or the error text.
    std::string Exec(const std::string &sql) {
        if (db_ == nullptr) return "not open";
        char *error = nullptr;
        std::string text;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
            text = error != nullptr ? error : "failed";
        }
        sqlite3_free(error);
        return text;
    }

  private:
    sqlite3 *db_ = nullptr;
};

// Containers 101 and 102 holding the same two files, and 103 without any;
// cache.db made by a run over 103.
struct SharedFiles {
    std::string u1, u2;
    const std::string a = Bytes(3000, 41), b = Bytes(5000, 42);

    void Make(TestHost *h) {
        u1 = h->Add(101);
        u2 = h->Add(102);
        h->Add(103);
        ASSERT_TRUE(h->ok() && h->Write({101, 102}, "/etc/a", a) &&
                    h->Write({101, 102}, "/usr/b", b));
        kqsim::RunResult r = h->Run({"103"});
        ASSERT_EQ(r.status, 0) << Show(r);
        ASSERT_EQ(kqsim::clear_log(h->host()), 0);
    }
};

TEST(KqcacheDatabase, HeldThroughoutTheWaitChangesNothing) {
    TestHost h;
    SharedFiles s;
    ASSERT_NO_FATAL_FAILURE(s.Make(&h));
    OtherConnection other(h);
    ASSERT_EQ(other.Exec("BEGIN IMMEDIATE; INSERT INTO sources(source) VALUES('other');"), "");

    auto start = std::chrono::steady_clock::now();
    kqsim::RunResult r = h.Run({"-v", "-v", "101", "102"});
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.status, 255) << Show(r);
    EXPECT_EQ(r.err, kWaiting + kInUse);
    EXPECT_GE(waited, std::chrono::seconds(kWaitSeconds));

    // Nothing mounted, locked, changed or recorded.
    EXPECT_TRUE(h.Log().empty()) << Join(h.Log());
    EXPECT_TRUE(h.Mounts().empty());
    EXPECT_TRUE(Files(h.Path("/kq/lock")).empty());
    for (int id : {101, 102}) {
        EXPECT_EQ(Entry(h, id, "/etc/a", s.a), "file");
        EXPECT_EQ(Entry(h, id, "/usr/b", s.b), "file");
    }
    ASSERT_EQ(other.Exec("ROLLBACK;"), "");
    EXPECT_EQ(Files(h.Path("/kq/template/vc")), std::vector<std::string>{"/cache.db"});
    EXPECT_TRUE(Uses(h).empty());
    EXPECT_EQ(Query(h, "SELECT vpsid FROM uuids;"), std::vector<std::string>{"103"});
}

// The other process lets go while the run waits: the run goes on as if the
// database had been free.
TEST(KqcacheDatabase, ReleasedDuringTheWaitRunsToTheEnd) {
    TestHost h;
    SharedFiles s;
    ASSERT_NO_FATAL_FAILURE(s.Make(&h));
    OtherConnection other(h);
    ASSERT_EQ(other.Exec("BEGIN IMMEDIATE;"), "");

    // The run's standard error goes to a file of the test's own directory,
    // so that the lock is let go only once the run says it waits.
    const std::string err_file = h.scratch() + "/run.err";
    kqsim::RunResult r;
    std::thread runner([&] {
        r = h.Run({"-v", "101", "102"}, {"sh", "-c", "exec \"$0\" \"$@\" 2>" + err_file});
    });
    bool waiting = false;
    for (int i = 0; i < 2000 && !waiting; i++) {
        waiting = ReadFile(err_file).find("waiting up to") != std::string::npos;
        if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::string released = other.Exec("ROLLBACK;");
    runner.join();
    ASSERT_TRUE(waiting) << ReadFile(err_file);
    ASSERT_EQ(released, "");

    EXPECT_EQ(r.status, 0) << Show(r);
    EXPECT_EQ(ReadFile(err_file), kWaiting + Walk(101, 2) + Walk(102, 2));
    EXPECT_EQ(Entry(h, 101, "/etc/a", s.a), "shortcut:" + LinkText(s.u1, "/etc/a"));
    EXPECT_EQ(Entry(h, 102, "/usr/b", s.b), "shortcut:" + LinkText(s.u2, "/usr/b"));
    EXPECT_EQ(Uses(h), Sorted({Use("/etc/a", s.a, 101), Use("/etc/a", s.a, 102),
                               Use("/usr/b", s.b, 101), Use("/usr/b", s.b, 102)}));
    EXPECT_TRUE(h.Mounts().empty());
    EXPECT_TRUE(Files(h.Path("/kq/lock")).empty());
}

// A reader of another process that outlasts the wait keeps the final commit
// from happening: the run, whose changes are then lost, does not end as a
// success.
TEST(KqcacheDatabase, CommitKeptFromHappeningIsAFailure) {
    TestHost h;
    SharedFiles s;
    ASSERT_NO_FATAL_FAILURE(s.Make(&h));
    OtherConnection other(h);
    ASSERT_EQ(other.Exec("BEGIN; SELECT count(*) FROM files;"), "");
    kqsim::RunResult r = h.Run({"101", "102"});
    ASSERT_EQ(other.Exec("ROLLBACK;"), "");
    EXPECT_EQ(r.status, 255) << Show(r);
    EXPECT_EQ(r.err, kWaiting + "Error while transcation commit/end database is locked\n");
    EXPECT_TRUE(Uses(h).empty());
    EXPECT_TRUE(h.Mounts().empty());
    EXPECT_TRUE(Files(h.Path("/kq/lock")).empty());
}

// A trigger makes the database refuse one change of the cache action: the
// container concerned keeps its files as they are (none of them is changed
// after the refusal, the one at hand included) and the others are cached.
TEST(KqcacheDatabase, RefusedChangeStopsOnlyThatContainer) {
    struct Case {
        std::string what, trigger;
        int refused;  // container
        std::string messages;
    };
    const std::string step = M("sqlite3_step: refused\n");
    const std::vector<Case> cases = {
        {"new file of the first holder",
         "BEFORE INSERT ON caches WHEN NEW.uid = (SELECT id FROM uuids WHERE vpsid = 101)", 101,
         step},
        {"use of a cached file by a later container",
         "BEFORE INSERT ON caches WHEN NEW.uid = (SELECT id FROM uuids WHERE vpsid = 102)", 102,
         step},
        {"row of the container", "BEFORE INSERT ON uuids WHEN NEW.vpsid = 102", 102,
         step + M("sqlite3_step: (19) refused\n")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TestHost h;
        SharedFiles s;
        ASSERT_NO_FATAL_FAILURE(s.Make(&h));
        const std::string u4 = h.Add(104);
        ASSERT_TRUE(h.ok() && h.Write({104}, "/etc/a", s.a) && h.Write({104}, "/usr/b", s.b));
        ASSERT_EQ(OtherConnection(h).Exec("CREATE TRIGGER deny " + c.trigger +
                                          " BEGIN SELECT RAISE(FAIL, 'refused'); END;"),
                  "");

        kqsim::RunResult r = h.Run({"101", "102", "104"});
        EXPECT_EQ(r.status, 255) << Show(r);
        EXPECT_EQ(r.err, c.messages + Refused(c.refused));

        std::vector<std::string> uses;
        for (int id : {101, 102, 104}) {
            const std::string uuid = id == 101 ? s.u1 : id == 102 ? s.u2 : u4;
            if (id == c.refused) {
                EXPECT_EQ(Entry(h, id, "/etc/a", s.a), "file");
                EXPECT_EQ(Entry(h, id, "/usr/b", s.b), "file");
                EXPECT_TRUE(Files(h.Path("/kq/template/vc/" + uuid)).empty());
                continue;
            }
            EXPECT_EQ(Entry(h, id, "/etc/a", s.a), "shortcut:" + LinkText(uuid, "/etc/a"));
            EXPECT_EQ(Entry(h, id, "/usr/b", s.b), "shortcut:" + LinkText(uuid, "/usr/b"));
            uses.push_back(Use("/etc/a", s.a, id));
            uses.push_back(Use("/usr/b", s.b, id));
        }
        EXPECT_EQ(Uses(h), Sorted(uses));
        // No file row was left without its use.
        EXPECT_EQ(Query(h, "SELECT count(*) FROM files;"), std::vector<std::string>{"2"});
        EXPECT_TRUE(h.Mounts().empty());
        EXPECT_TRUE(Files(h.Path("/kq/lock")).empty());
    }
}

// The delete and cache-area actions refused: the cache directory of the
// container stays as it was.
TEST(KqcacheDatabase, RefusedDeleteAndRegistrationKeepTheCacheDirectory) {
    struct Case {
        std::string what;
        std::vector<std::string> args;
        std::string trigger;
        bool area_lines;  // the progress lines of the cache-area action
    };
    const std::vector<Case> cases = {
        {"delete", {"-d", "102"}, "BEFORE DELETE ON uuids", false},
        {"cache area", {"-r", "102"}, "BEFORE INSERT ON caches", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TestHost h;
        SharedFiles s;
        ASSERT_NO_FATAL_FAILURE(s.Make(&h));
        kqsim::RunResult r = h.Run({"101", "102"});
        ASSERT_EQ(r.status, 0) << Show(r);
        // As after a restore: 102's cache files are copies of their own that
        // the database does not list as 102's.
        for (const std::string rel : {"/etc/a", "/usr/b"}) {
            const std::string path = h.Area(s.u2, rel), data = ReadFile(path);
            ASSERT_TRUE(unlink(path.c_str()) == 0 && WriteFile(path, data));
        }
        OtherConnection other(h);
        ASSERT_EQ(
            other.Exec("DELETE FROM caches WHERE uid = (SELECT id FROM uuids WHERE vpsid = 102);"),
            "");
        ASSERT_EQ(other.Exec("CREATE TRIGGER deny " + c.trigger +
                             " BEGIN SELECT RAISE(FAIL, 'refused'); END;"),
                  "");
        const std::vector<std::string> uses = Uses(h);
        const auto area = Md5Tree(h.Path("/kq/template/vc/" + s.u2));

        r = h.Run(c.args);
        EXPECT_EQ(r.status, 255) << Show(r);
        const std::string progress =
            c.area_lines ? VcLine(s.u2, 102) + SubdirLine(s.u2, 102, "___") : "";
        EXPECT_EQ(r.err, progress + M("sqlite3_step: refused\n") + Refused(102));
        EXPECT_EQ(Md5Tree(h.Path("/kq/template/vc/" + s.u2)), area);
        for (const std::string rel : {"/etc/a", "/usr/b"}) {
            EXPECT_FALSE(SameFile(h.Area(s.u1, rel), h.Area(s.u2, rel))) << rel;
        }
        EXPECT_EQ(Uses(h), uses);
        EXPECT_EQ(Query(h, "SELECT vpsid FROM uuids ORDER BY vpsid;"),
                  (std::vector<std::string>{"101", "102", "103"}));
    }
}

}  // namespace
}  // namespace kqcache_e2e
