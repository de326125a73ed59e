/*
 * Checks write_all and pwrite_all against a scripted write hook that produces short writes,
 * zero-byte writes and errors. It then drives TempFile and create_temp_beside through commit,
 * rollback, moves and fixed names in a fresh directory that holds conf with "old\n". The hook's
 * script and call count are globals, and each case resets them before its call.
 */
#include "support/tempfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "testing/test_util.h"

namespace {

using kqtest::Entries;
using kqtest::ReadFile;
using kqtest::TempDir;
using kqtest::WriteFile;

// What the write hook does on one call: take at most `cap` bytes through
// the real call, or fail with `err` (0: return 0 bytes).
struct Step {
    size_t cap;
    int err;
};

// Steps for successive hook calls, indexed by calls; calls past the end of the script write in
// full.
std::vector<Step> script;
size_t calls = 0;

ssize_t ScriptedWrite(int fd, const void *data, size_t size, off_t offset) {
    Step step = calls < script.size() ? script[calls] : Step{size, 0};
    calls++;
    if (step.cap == 0) {
        if (step.err == 0) return 0;
        errno = step.err;
        return -1;
    }
    // Capping the real call at step.cap produces a short write.
    size_t n = std::min(size, step.cap);
    return offset < 0 ? write(fd, data, n) : pwrite(fd, data, n, offset);
}

class HookedWrite : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        calls = 0;
        set_write_hook_for_testing(ScriptedWrite);
    }
    // Restores the system calls so that later tests write for real.
    void TearDown() override { set_write_hook_for_testing(nullptr); }
    TempDir dir_;
};

struct WriteCase {
    const char *what;
    std::vector<Step> steps;
    int result;
    int err;         // errno when result is -1
    size_t written;  // bytes in the file afterwards
};

TEST_F(HookedWrite, WriteAllGoesOnAfterShortWritesAndStopsOnErrors) {
    const std::string text = "0123456789abcdefghij";  // 20 bytes
    // For "interrupted then done", 4 bytes are written, then two EINTRs, then the exhausted script
    // writes the remaining 16, so all 20 land. For "no byte taken", 5 bytes and then a zero return
    // give -1 with ENOSPC and 5 bytes in the file.
    const WriteCase cases[] = {
        {"one call", {}, 0, 0, 20},
        {"short writes", {{3, 0}, {1, 0}, {7, 0}}, 0, 0, 20},
        {"interrupted then done", {{4, 0}, {0, EINTR}, {0, EINTR}}, 0, 0, 20},
        {"no byte taken", {{5, 0}, {0, 0}}, -1, ENOSPC, 5},
        {"no byte at once", {{0, 0}}, -1, ENOSPC, 0},
        {"device error", {{2, 0}, {0, EIO}}, -1, EIO, 2},
        {"full device", {{0, ENOSPC}}, -1, ENOSPC, 0},
    };
    for (bool positioned : {false, true}) {
        for (const WriteCase &c : cases) {
            SCOPED_TRACE(std::string(c.what) + (positioned ? " (pwrite_all)" : " (write_all)"));
            std::string path = dir_ / "out";
            // Rewrites the file for each case; positioned cases start with "##", and a pwrite at
            // offset 2 must leave those bytes intact.
            WriteFile(path, positioned ? "##" : "");
            // O_APPEND makes write_all land at the end of the empty file, matching the expected
            // content.
            int flags = positioned ? O_RDWR : O_RDWR | O_APPEND;
            UniqueFd fd(open(path.c_str(), flags | O_CLOEXEC));
            ASSERT_TRUE(fd.valid());
            script = c.steps;
            calls = 0;
            // Clearing errno means a -1 result can only match through an errno set during the
            // call.
            errno = 0;
            int result = positioned ? pwrite_all(fd.get(), text.data(), text.size(), 2)
                                    : write_all(fd.get(), text);
            EXPECT_EQ(result, c.result);
            if (c.result != 0) {
                EXPECT_EQ(errno, c.err) << strerror(errno);
            }
            std::string expected = (positioned ? "##" : "") + text.substr(0, c.written);
            EXPECT_EQ(ReadFile(path), expected);
        }
    }
}

TEST(WriteAll, FullDeviceGivesEnospc) {
    // Every write to /dev/full fails with ENOSPC; this checks the real system call without the
    // hook.
    UniqueFd fd(open("/dev/full", O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    errno = 0;
    EXPECT_EQ(write_all(fd.get(), std::string(100, 'x')), -1);
    EXPECT_EQ(errno, ENOSPC);
}

class TempFileTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        WriteFile(dir_ / "conf", "old\n");
        dirfd_.reset(open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(dirfd_.valid());
    }
    std::set<std::string> Names() { return Entries(dir_.path()); }
    TempDir dir_;
    UniqueFd dirfd_;
};

TEST_F(TempFileTest, CommitReplacesTheNameOnlyAtTheRename) {
    // Under umask 077, a 0644 file would become 0600; the fchmod in create must restore 0644.
    mode_t old_mask = umask(077);
    TempFile temp;
    int created = temp.create(dirfd_.get(), "conf.", 0644);
    umask(old_mask);
    ASSERT_EQ(created, 0) << strerror(errno);
    const std::string temp_name = temp.name();
    EXPECT_EQ(temp_name.size(), strlen("conf.") + kTempSuffixLength);
    EXPECT_EQ(temp_name.compare(0, 5, "conf."), 0) << temp_name;
    ASSERT_EQ(write_all(temp.fd(), std::string("new\n")), 0);
    // The target keeps its old content until commit.
    EXPECT_EQ(ReadFile(dir_ / "conf"), "old\n");
    EXPECT_EQ(Names(), (std::set<std::string>{"conf", temp_name}));

    struct stat before;
    ASSERT_EQ(stat((dir_ / temp_name).c_str(), &before), 0);
    EXPECT_EQ(before.st_mode & 07777, 0644u) << "the umask narrowed the mode";
    ASSERT_EQ(temp.commit("conf", kSyncFile | kSyncDir), 0) << strerror(errno);
    EXPECT_EQ(ReadFile(dir_ / "conf"), "new\n");
    EXPECT_EQ(Names(), std::set<std::string>{"conf"});
    struct stat after;
    ASSERT_EQ(stat((dir_ / "conf").c_str(), &after), 0);
    // The same inode shows that the rename moved the written file itself into place.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(temp.fd(), -1);
    EXPECT_EQ(temp.name(), "");
}

TEST_F(TempFileTest, LeavingScopeOrFailingRollsBack) {
    {
        TempFile temp;
        ASSERT_EQ(temp.create(dirfd_.get(), "conf.", 0600), 0);
        ASSERT_EQ(write_all(temp.fd(), std::string("half")), 0);
        // The two entries are conf and the temporary name.
        EXPECT_EQ(Names().size(), 2u);
    }
    EXPECT_EQ(Names(), std::set<std::string>{"conf"});
    EXPECT_EQ(ReadFile(dir_ / "conf"), "old\n");

    // A rename that fails (a directory is in the way) removes the
    // temporary file and keeps the directory as it was.
    ASSERT_EQ(mkdir((dir_ / "sub").c_str(), 0700), 0);
    // The file inside makes sub non-empty, so renaming a regular file over it fails.
    WriteFile(dir_ / "sub/x", "x");
    TempFile temp;
    ASSERT_EQ(temp.create(dirfd_.get(), "sub.", 0600), 0);
    errno = 0;
    EXPECT_EQ(temp.commit("sub", 0), -1);
    EXPECT_TRUE(errno == EISDIR || errno == ENOTEMPTY) << strerror(errno);
    EXPECT_EQ(Names(), (std::set<std::string>{"conf", "sub"}));
    // The failed commit rolled back and cleared the name, so this call fails with EBADF.
    EXPECT_EQ(temp.commit("sub", 0), -1) << "nothing is left to commit";
}

TEST_F(TempFileTest, PathsRelativeToTheWorkingDirectoryAndMoves) {
    TempFile moved;
    {
        TempFile temp;
        // With AT_FDCWD the prefix is a path, and name() holds the whole path.
        ASSERT_EQ(temp.create(AT_FDCWD, dir_ / "conf-", 0640), 0);
        EXPECT_EQ(temp.name().compare(0, (dir_ / "conf-").size(), dir_ / "conf-"), 0);
        // The move assignment leaves temp holding nothing, so its destructor at scope end removes
        // no file.
        moved = std::move(temp);
    }
    ASSERT_EQ(write_all(moved.fd(), std::string("moved\n")), 0);
    // close_file runs ahead of commit; commit's own close_file then finds a name without a
    // descriptor and returns 0.
    ASSERT_EQ(moved.close_file(kSyncFile), 0);
    EXPECT_EQ(moved.fd(), -1);
    // The target is also a full path because dirfd_ is AT_FDCWD, and parent_of derives the
    // directory for kSyncDir from it.
    ASSERT_EQ(moved.commit(dir_ / "conf", kSyncDir), 0) << strerror(errno);
    EXPECT_EQ(ReadFile(dir_ / "conf"), "moved\n");
    EXPECT_EQ(Names(), std::set<std::string>{"conf"});
}

TEST_F(TempFileTest, FixedNameTakesOverALeftover) {
    // The leftover is longer than anything written later, so an empty read proves O_TRUNC.
    WriteFile(dir_ / "conf.new", "left by a crash, and longer\n");
    {
        TempFile temp;
        ASSERT_EQ(temp.create_fixed(dirfd_.get(), "conf.new", 0600), 0);
        EXPECT_EQ(ReadFile(dir_ / "conf.new"), "") << "the leftover is truncated";
    }
    // Rollback unlinks a fixed name just as it does a generated one.
    EXPECT_EQ(Names(), std::set<std::string>{"conf"}) << "rolled back by name";
    TempFile temp;
    ASSERT_EQ(temp.create_fixed(dirfd_.get(), "conf.new", 0600), 0);
    ASSERT_EQ(write_all(temp.fd(), std::string("fixed\n")), 0);
    ASSERT_EQ(temp.commit("conf", kSyncFile | kSyncDir), 0);
    EXPECT_EQ(ReadFile(dir_ / "conf"), "fixed\n");
    EXPECT_EQ(Names(), std::set<std::string>{"conf"});
}

TEST_F(TempFileTest, CreateGivesFreshNamesAndReportsErrors) {
    std::string name;
    UniqueFd fd(create_temp_beside(dirfd_.get(), "conf.", 0600, &name));
    ASSERT_TRUE(fd.valid());
    // O_EXCL and a fresh random suffix give a second, distinct file.
    UniqueFd again(create_temp_beside(dirfd_.get(), "conf.", 0600, &name));
    ASSERT_TRUE(again.valid());
    EXPECT_EQ(Names().size(), 3u) << "two distinct temporary names";
    errno = 0;
    // ENOENT is not a clash, so create_temp_beside returns at once instead of trying again.
    EXPECT_EQ(create_temp_beside(dirfd_.get(), "missing/conf.", 0600, &name), -1);
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
