// cache.db shared with other processes: a run killed before cachedbClose,
// and a database held by another process (a bounded wait for its locks).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "cachedb/cachedb.h"
#include "cachedb/internal.h"
#include "cachedb/test_util.h"

namespace {

using cachedb_test::query;
using cachedb_test::RawDb;

const char kUuidA[] = "0a1b2c3d-0000-4000-8000-00000000000a";
const char kMd5[] = "0123456789abcdef0123456789abcdef";

// A child process with a connection of its own to `path`, running the SQL
// texts it is sent, one at a time.  Each answer is "0" or the error text.
class OtherProcess {
  public:
    explicit OtherProcess(const std::string &path) {
        if (pipe(to_child_) != 0 || pipe(from_child_) != 0) abort();
        pid_ = fork();
        if (pid_ < 0) abort();
        if (pid_ == 0) serve(path);
        close(to_child_[0]);
        close(from_child_[1]);
    }
    ~OtherProcess() {
        close(to_child_[1]);
        close(from_child_[0]);
        int status;
        waitpid(pid_, &status, 0);
    }
    std::string run(const std::string &sql) {
        std::string line = sql + "\n";
        if (write(to_child_[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            return "write failed";
        }
        char buf[512];
        ssize_t n = read(from_child_[0], buf, sizeof buf);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "no answer";
    }

  private:
    [[noreturn]] void serve(const std::string &path) {
        close(to_child_[1]);
        close(from_child_[0]);
        sqlite3 *db = nullptr;
        sqlite3_open(path.c_str(), &db);
        FILE *in = fdopen(to_child_[0], "r");
        char line[512];
        while (fgets(line, sizeof line, in) != nullptr) {
            std::string answer = cachedb_test::exec(db, line);
            if (answer.empty()) answer.assign(1, '0');
            if (write(from_child_[1], answer.data(), answer.size()) < 0) break;
        }
        _exit(0);  // the connection's open transaction dies with the process
    }

    int to_child_[2];
    int from_child_[2];
    pid_t pid_ = -1;
};

class ProcessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(cachedbOpenIn(tmp_.path().c_str()), 0);
        int uid = 0;
        ASSERT_EQ(cachedbUpdateUUID(101, kUuidA, &uid), 0);
        ASSERT_EQ(cachedbNewFile("/etc/base", 5000, kMd5, uid, 1), 0);
        ASSERT_EQ(cachedbClose(), 0);
    }
    void TearDown() override { cachedb_test::closeIfOpen(); }

    std::string dbPath() const { return tmp_.path() + "/vc/cache.db"; }
    std::string contents() {
        RawDb raw(dbPath());
        return query(raw.get(), "SELECT * FROM files;") +
               query(raw.get(), "SELECT * FROM caches;") + query(raw.get(), "SELECT * FROM uuids;");
    }

    // Checks that the run recorded "/new" and removes it again.
    void dropNewFile() {
        RawDb raw(dbPath());
        EXPECT_EQ(query(raw.get(), "SELECT path FROM files ORDER BY id;"), "/etc/base\n/new\n");
        EXPECT_EQ(cachedb_test::exec(raw.get(),
                                     "DELETE FROM caches WHERE id IN (SELECT id FROM files WHERE "
                                     "path = '/new'); DELETE FROM files WHERE path = '/new';"),
                  "");
    }

    cachedb_test::TempDir tmp_;
};

TEST_F(ProcessTest, RunKilledBeforeCloseLeavesTheFileAsItWas) {
    std::string before = contents();
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Enough rows that the page cache spills into the file itself.
        int uid = 0;
        if (cachedbOpenIn(tmp_.path().c_str()) != 0 || cachedbUpdateUUID(102, kUuidA, &uid) != 0) {
            _exit(1);
        }
        char path[128];
        for (int i = 0; i < 30000; i++) {
            snprintf(path, sizeof path, "/usr/share/doc/package-%06d/changelog.Debian.gz", i);
            if (cachedbNewFile(path, 3000 + i, kMd5, uid, 1) != 0) _exit(1);
        }
        if (write(ready[1], "k", 1) != 1) _exit(1);
        pause();
        _exit(0);
    }
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));

    // The killed run left a journal behind: it had written into the file.
    std::string journal = dbPath() + "-journal";
    ASSERT_TRUE(kqtest::Exists(journal));
    EXPECT_GT(kqtest::ReadFile(journal).size(), 0u);
    EXPECT_EQ(contents(), before);
    ASSERT_EQ(cachedbOpenIn(tmp_.path().c_str()), 0);
    EXPECT_EQ(query(cachedbHandle(), "SELECT count(*) FROM files;"), "1\n");
    EXPECT_EQ(query(cachedbHandle(), "SELECT vpsid FROM uuids;"), "101\n");
    EXPECT_EQ(cachedbClose(), 0);
    EXPECT_EQ(contents(), before);
}

using Clock = std::chrono::steady_clock;

// The messages of a wait for the file of `path` that ends with the lock
// (`gave_up` false) or without it.
std::string waitMessages(const std::string &path, int seconds, bool gave_up) {
    std::string text = "Cache database " + path + " is in use by another process, waiting up to " +
                       std::to_string(seconds) + " seconds...\n";
    if (gave_up)
        text += "Cache database " + path + " is in use by another process. Please try later!\n";
    return text;
}

// Runs `sql` in the other process after `delay`, on a thread of its own,
// while this thread waits for the lock.
class LateRelease {
  public:
    LateRelease(OtherProcess *other, const std::string &sql, std::chrono::milliseconds delay)
        : thread_([this, other, sql, delay] {
              std::this_thread::sleep_for(delay);
              answer_ = other->run(sql);
          }) {}
    ~LateRelease() {
        if (thread_.joinable()) thread_.join();
    }
    std::string answer() {
        thread_.join();
        return answer_;
    }

  private:
    std::string answer_;
    std::thread thread_;
};

class HeldTest : public ProcessTest {
  protected:
    void SetUp() override {
        ProcessTest::SetUp();
        cachedbSetLockWait(kWait);
    }
    void TearDown() override {
        cachedbSetLockWait(kCachedbLockWaitSeconds);
        ProcessTest::TearDown();
    }
    static constexpr int kWait = 2;
};

// Another process holds the write lock when the run transaction is to
// begin: the opening waits for it, and fails when it is not released within
// the wait, leaving the file as it was.
TEST_F(HeldTest, RunTransactionWaitsForTheWriteLock) {
    struct Case {
        const char *name;
        const char *hold;
        int release_after_ms;  // -1: held throughout
    };
    const Case cases[] = {
        {"write transaction held throughout",
         "BEGIN IMMEDIATE; INSERT INTO sources(source) VALUES('x');", -1},
        {"write transaction released during the wait", "BEGIN IMMEDIATE;", 300},
        {"exclusive transaction released during the wait", "BEGIN EXCLUSIVE;", 300},
    };
    std::string before = contents();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        OtherProcess other(dbPath());
        ASSERT_EQ(other.run(c.hold), "0");
        bool released = c.release_after_ms >= 0;
        std::unique_ptr<LateRelease> release;
        if (released) {
            release = std::make_unique<LateRelease>(&other, "ROLLBACK;",
                                                    std::chrono::milliseconds(c.release_after_ms));
        }
        kqtest::CaptureFd err(2);
        auto start = Clock::now();
        int rc = cachedbOpenIn(tmp_.path().c_str());
        auto waited = Clock::now() - start;
        std::string messages = err.Finish();
        if (released) {
            EXPECT_EQ(release->answer(), "0");
        }

        EXPECT_EQ(messages, waitMessages(dbPath(), kWait, !released));
        if (released) {
            EXPECT_EQ(rc, 0);
            EXPECT_LT(waited, std::chrono::seconds(kWait));
            // Holding the write lock, the run is the only writer now.
            EXPECT_EQ(other.run("BEGIN IMMEDIATE;"), "database is locked");
            EXPECT_EQ(cachedbNewFile("/new", 4000, kMd5, 1, 1), 0);
            EXPECT_EQ(cachedbClose(), 0);
            dropNewFile();
        } else {
            EXPECT_EQ(rc, -4);
            EXPECT_EQ(cachedbHandle(), nullptr);
            EXPECT_GE(waited, std::chrono::seconds(kWait));
            EXPECT_LT(waited, std::chrono::seconds(kWait + 3));
            ASSERT_EQ(other.run("ROLLBACK;"), "0");
        }
        EXPECT_EQ(contents(), before);
    }
}

// A reader of another process keeps the final commit waiting; the commit
// succeeds when the reader ends within the wait, and fails otherwise: the
// run's changes are then not in the file.
TEST_F(HeldTest, FinalCommitWaitsForReaders) {
    std::string before = contents();
    for (bool reader_ends : {true, false}) {
        SCOPED_TRACE(reader_ends ? "reader ends during the wait" : "reader stays");
        OtherProcess other(dbPath());
        ASSERT_EQ(cachedbOpenIn(tmp_.path().c_str()), 0);
        ASSERT_EQ(other.run("BEGIN; SELECT count(*) FROM files;"), "0");
        // The run's changes while the other process reads.
        EXPECT_EQ(cachedbNewFile("/new", 4000, kMd5, 1, 1), 0);
        std::unique_ptr<LateRelease> release;
        if (reader_ends) {
            release =
                std::make_unique<LateRelease>(&other, "ROLLBACK;", std::chrono::milliseconds(300));
        }
        kqtest::CaptureFd err(2);
        int closed = cachedbClose();
        std::string messages = err.Finish();
        EXPECT_EQ(cachedbHandle(), nullptr);
        if (reader_ends) {
            EXPECT_EQ(release->answer(), "0");
            EXPECT_EQ(closed, 0);
            EXPECT_EQ(messages, waitMessages(dbPath(), kWait, false));
            dropNewFile();
        } else {
            EXPECT_EQ(closed, -4);
            EXPECT_EQ(messages, waitMessages(dbPath(), kWait, false) +
                                    "Error while transcation commit/end database is locked\n");
            ASSERT_EQ(other.run("ROLLBACK;"), "0");
        }
        EXPECT_EQ(contents(), before);
    }
}

}  // namespace
