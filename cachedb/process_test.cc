// cache.db shared with other processes: a run killed before cachedbClose,
// and a database held by another process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "cachedb/cachedb.h"
#include "cachedb/internal.h"
#include "cachedb/test_util.h"

namespace {

using cachedb_test::query;
using cachedb_test::RawDb;
using cachedb_test::StderrCapture;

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
            if (answer.empty()) answer = "0";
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
    ASSERT_TRUE(cachedb_test::fileExists(journal));
    EXPECT_GT(cachedb_test::readFile(journal).size(), 0u);
    EXPECT_EQ(contents(), before);
    ASSERT_EQ(cachedbOpenIn(tmp_.path().c_str()), 0);
    EXPECT_EQ(query(cachedbHandle(), "SELECT count(*) FROM files;"), "1\n");
    EXPECT_EQ(query(cachedbHandle(), "SELECT vpsid FROM uuids;"), "101\n");
    EXPECT_EQ(cachedbClose(), 0);
    EXPECT_EQ(contents(), before);
}

using Clock = std::chrono::steady_clock;

TEST_F(ProcessTest, DatabaseHeldByAnotherProcessFailsAtOnce) {
    std::string before = contents();
    OtherProcess other(dbPath());
    ASSERT_EQ(other.run("BEGIN EXCLUSIVE;"), "0");
    auto start = Clock::now();
    {
        StderrCapture err;
        EXPECT_EQ(cachedbOpenIn(tmp_.path().c_str()), -4);
        EXPECT_EQ(err.text(), "Can't prepare 'SELECT * FROM tversions;': database is locked\n");
    }
    EXPECT_EQ(cachedbHandle(), nullptr);
    ASSERT_EQ(other.run("ROLLBACK;"), "0");

    // Opened while free; then the other process takes the file.
    ASSERT_EQ(cachedbOpenIn(tmp_.path().c_str()), 0);
    ASSERT_EQ(other.run("BEGIN EXCLUSIVE;"), "0");
    FileMatch *matches = nullptr;
    int count = 0, id = 0, uid = 0;
    CacheUser *users = nullptr;
    int *vpsids = nullptr;
    struct Op {
        const char *name;
        std::function<int()> call;
        int result;
        const char *messages;
    };
    const char kBusy[] = "sqlite3_step: (5) database is locked\n\n";
    const Op ops[] = {
        {"FindFilesByPathSize",
         [&] { return cachedbFindFilesByPathSize("/etc/base", 5000, &matches, &count); }, -4, ""},
        {"FindFile", [&] { return cachedbFindFile("/etc/base", 5000, kMd5, &id); }, -4, ""},
        {"CountCaches", [&] { return cachedbCountCaches(1, 1); }, -4, ""},
        {"GetFileUsers", [&] { return cachedbGetFileUsers(1, &users, &count); }, -3, ""},
        {"GetVpsIds", [&] { return cachedbGetVpsIds(1, &vpsids, &count); }, -3, ""},
        {"UpdateUUID", [&] { return cachedbUpdateUUID(7, kUuidA, &uid); }, 1, kBusy},
        {"GetSourceId", [&] { return cachedbGetSourceId("___", &id); }, 1, kBusy},
        {"NewFile", [&] { return cachedbNewFile("/new", 4000, kMd5, 1, 1); }, 1, ""},
        {"NewCache", [&] { return cachedbNewCache(1, 1, 1); }, 1, ""},
        {"DeleteCacheByPath", [&] { return cachedbDeleteCacheByPath(kUuidA, "/etc/base"); }, 1, ""},
        {"DeleteVPS", [&] { return cachedbDeleteVPS(kUuidA); }, 1, ""},
        {"DeleteUnusedFiles", [] { return cachedbDeleteUnusedFiles(); }, 1, ""},
    };
    for (const Op &op : ops) {
        SCOPED_TRACE(op.name);
        StderrCapture err;
        EXPECT_EQ(op.call(), op.result);
        EXPECT_EQ(err.text(), op.messages);
    }
    EXPECT_EQ(matches, nullptr);
    EXPECT_EQ(users, nullptr);
    EXPECT_EQ(vpsids, nullptr);
    EXPECT_EQ(uid, 0);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));

    // Released: the same connection and statements work on.
    ASSERT_EQ(other.run("ROLLBACK;"), "0");
    EXPECT_EQ(cachedbNewFile("/new", 4000, kMd5, 1, 1), 0);
    EXPECT_EQ(cachedbFindFile("/new", 4000, kMd5, &id), 0);
    EXPECT_EQ(id, 2);

    // A reader of the other process keeps the final commit from happening:
    // the close reports it, and the run's changes are not in the file.
    ASSERT_EQ(other.run("BEGIN; SELECT count(*) FROM files;"), "0");
    StderrCapture err;
    EXPECT_EQ(cachedbClose(), -4);
    EXPECT_EQ(err.text(), "Error while transcation commit/end database is locked\n");
    EXPECT_EQ(cachedbHandle(), nullptr);
    ASSERT_EQ(other.run("ROLLBACK;"), "0");
    EXPECT_EQ(contents(), before);
}

}  // namespace
