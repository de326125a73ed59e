// Opening a file that must be regular never blocks on a FIFO, never opens a
// directory or device, and follows a final link only when allowed to.
#include "support/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "support/fd.h"
#include "support/message.h"
#include "testing/test_util.h"

namespace {

using kqtest::CaptureFd;
using kqtest::ReadFile;
using kqtest::TempDir;
using kqtest::WriteFile;

// An open that blocks ends the test binary with SIGALRM instead of hanging.
constexpr unsigned kTimeoutSeconds = 20;

// Each test gets a fresh directory holding a 7-byte regular file, a FIFO, a directory, and links
// to the FIFO, the file and /dev/zero. Each test runs under an alarm that TearDown cancels.
class RegularFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        alarm(kTimeoutSeconds);
        WriteFile(dir_ / "file", "content");
        // The FIFO is refused by the fstatat check before any open, so none of the cases below
        // ever opens it.
        ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0644), 0);
        ASSERT_EQ(mkdir((dir_ / "dir").c_str(), 0755), 0);
        ASSERT_EQ(symlink("fifo", (dir_ / "link-to-fifo").c_str()), 0);
        ASSERT_EQ(symlink("file", (dir_ / "link-to-file").c_str()), 0);
        ASSERT_EQ(symlink("/dev/zero", (dir_ / "link-to-device").c_str()), 0);
    }
    void TearDown() override { alarm(0); }

    TempDir dir_;
};

TEST_F(RegularFileTest, OnlyRegularFilesAreOpened) {
    struct Case {
        const char *name;
        int flags;
        int result;  // 0: opened, -1: failed, kNotRegularFile
        int err;     // errno when not opened
    };
    // A missing entry without O_CREAT fails at fstatat with ENOENT and returns -1. A link under
    // O_NOFOLLOW is refused with ELOOP even with O_CREAT, because fstatat sees the link itself.
    const Case cases[] = {
        {"file", O_RDONLY, 0, 0},
        {"file", O_RDONLY | O_NOFOLLOW, 0, 0},
        {"link-to-file", O_RDONLY, 0, 0},
        {"link-to-file", O_RDONLY | O_NOFOLLOW, kNotRegularFile, ELOOP},
        {"fifo", O_RDONLY, kNotRegularFile, EINVAL},
        {"fifo", O_WRONLY | O_APPEND, kNotRegularFile, EINVAL},
        {"fifo", O_WRONLY | O_CREAT | O_TRUNC, kNotRegularFile, EINVAL},
        {"link-to-fifo", O_RDONLY, kNotRegularFile, EINVAL},
        {"link-to-fifo", O_RDONLY | O_NOFOLLOW, kNotRegularFile, ELOOP},
        {"link-to-fifo", O_WRONLY | O_CREAT | O_NOFOLLOW, kNotRegularFile, ELOOP},
        {"dir", O_RDONLY, kNotRegularFile, EINVAL},
        {"dir", O_WRONLY | O_CREAT, kNotRegularFile, EINVAL},
        {"link-to-device", O_RDONLY, kNotRegularFile, EINVAL},
        {"missing", O_RDONLY, -1, ENOENT},
        {"missing", O_WRONLY | O_APPEND, -1, ENOENT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " flags " + std::to_string(c.flags));
        // errno is cleared so that a value left by an earlier case cannot satisfy the errno check.
        errno = 0;
        struct stat st = {};
        UniqueFd fd(open_regular_file(AT_FDCWD, (dir_ / c.name).c_str(), c.flags, 0600, &st));
        if (c.result == 0) {
            ASSERT_TRUE(fd.valid()) << strerror(errno);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            // 7 is the length of "content", written in SetUp.
            EXPECT_EQ(st.st_size, 7);
            char buf[16] = {};
            EXPECT_EQ(read(fd.get(), buf, sizeof buf), 7);
            // O_NONBLOCK, used for the open, must have been cleared again, and FD_CLOEXEC must
            // have been added.
            EXPECT_EQ(fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0);
            EXPECT_NE(fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);
        } else {
            // release hands back the stored result unchanged, so -1 and kNotRegularFile are
            // compared exactly as returned.
            EXPECT_EQ(fd.release(), c.result);
            EXPECT_EQ(errno, c.err) << strerror(errno);
        }
    }
    // Nothing was created or truncated in place of what was refused.
    EXPECT_EQ(ReadFile(dir_ / "file"), "content");
    EXPECT_FALSE(kqtest::Exists(dir_ / "missing"));
}

TEST_F(RegularFileTest, CreatesTruncatesAndAppends) {
    UniqueFd created(open_regular_file(AT_FDCWD, (dir_ / "new").c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0400));
    ASSERT_TRUE(created.valid()) << strerror(errno);
    struct stat st;
    ASSERT_EQ(fstat(created.get(), &st), 0);
    // Mode 0400 forbids writing, yet the O_WRONLY open that created the file succeeds, because
    // creation does not check the new file's permission bits.
    EXPECT_EQ(st.st_mode & 07777, 0400u);

    // The truncation is done by ftruncate after the checks, since O_TRUNC is taken out of the open
    // itself.
    UniqueFd truncated(open_regular_file(AT_FDCWD, (dir_ / "file").c_str(), O_WRONLY | O_TRUNC));
    ASSERT_TRUE(truncated.valid());
    EXPECT_EQ(ReadFile(dir_ / "file"), "");

    WriteFile(dir_ / "file", "one\n");
    FILE *stream = open_regular_stream(AT_FDCWD, (dir_ / "file").c_str(), O_WRONLY | O_APPEND);
    ASSERT_NE(stream, nullptr);
    fputs("two\n", stream);
    // fclose flushes the appended text before the file is read back.
    ASSERT_EQ(fclose(stream), 0);
    EXPECT_EQ(ReadFile(dir_ / "file"), "one\ntwo\n");

    // O_EXCL keeps its meaning.
    errno = 0;
    // The file exists and is regular, so it passes the checks. The openat with O_CREAT and O_EXCL
    // then fails with EEXIST, giving -1 rather than kNotRegularFile.
    EXPECT_EQ(
        open_regular_file(AT_FDCWD, (dir_ / "file").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600),
        -1);
    EXPECT_EQ(errno, EEXIST);
}

TEST_F(RegularFileTest, StreamsTellARefusal) {
    struct Case {
        const char *name;
        bool opened, not_regular;
    };
    const Case cases[] = {{"file", true, false},
                          {"fifo", false, true},
                          {"dir", false, true},
                          {"missing", false, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // not_regular starts out opposite to the expected value, so each case shows the function
        // writing it.
        bool not_regular = !c.not_regular;
        FILE *stream =
            open_regular_stream(AT_FDCWD, (dir_ / c.name).c_str(), O_RDONLY, 0, &not_regular);
        EXPECT_EQ(stream != nullptr, c.opened);
        EXPECT_EQ(not_regular, c.not_regular);
        if (stream != nullptr) fclose(stream);
    }
}

TEST_F(RegularFileTest, ConfigurationFileThatIsNoFileIsReported) {
    CaptureFd err(2);
    // Only the link to the FIFO produces a message. The missing file fails silently, and the link
    // to the regular file is followed and opened.
    EXPECT_EQ(open_config_file((dir_ / "link-to-fifo").c_str()), nullptr);
    EXPECT_EQ(open_config_file((dir_ / "missing").c_str()), nullptr);
    FILE *file = open_config_file((dir_ / "link-to-file").c_str());
    EXPECT_NE(file, nullptr);
    if (file != nullptr) fclose(file);
    EXPECT_EQ(err.Finish(), dir_ / "link-to-fifo" + " is not a regular file.\n");
}

}  // namespace
