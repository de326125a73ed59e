/*
 * Exercises copyFile, copyOnline and moveFile on real files in temporary directories, and checks
 * the bytes, sizes, modes, return codes and exact stderr messages they produce. Cases are sized in
 * multiples of the map window, so copies start, end and split on window boundaries. The move tests
 * compare inodes to tell a rename from a copy, and need two directories on different file systems.
 * The last test runs in a forked child that mounts a tiny tmpfs in a private mount namespace and
 * skips itself unless run as root.
 */
#include "support/copy.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "support/fileutil.h"
#include "support/mmap_window.h"
#include "testing/test_util.h"

namespace {

using kqtest::CaptureFd;
using kqtest::Exists;
using kqtest::Pattern;
using kqtest::ReadFile;
using kqtest::TempDir;
using kqtest::WriteFile;

// Short name for the window size, so the table entries read as counts of windows plus a few bytes.
constexpr off_t kW = kMapWindowSize;

// Each test gets its own fresh TempDir; Path joins a name onto it.
class CopyTest : public ::testing::Test {
 protected:
    std::string Path(const std::string &name) const { return dir_ / name; }
    TempDir dir_;
};

// For {3*kW+1, 3*kW+1, 4*kW} the old 4*kW destination is cut to 3*kW+1 and filled by four windows,
// the last one byte long. For {3*kW+1, kW+5, -1} only windows at offsets 0 and kW are copied.
TEST_F(CopyTest, CopiesWindowsAndSetsTheDestinationToTheLength) {
    struct Case {
        off_t source_size;
        off_t length;
        // Lets a case show that an existing destination is both shortened and lengthened to
        // exactly the requested length.
        off_t old_destination;  // -1: no destination yet
    } cases[] = {
        {3 * kW + 1, 3 * kW + 1, 4 * kW},  // four windows, the last of one byte
        {3 * kW + 1, kW + 5, -1},          // only the first length bytes
        {kW, kW, 10},                      // exactly one window, longer than before
        {kW - 1, kW - 1, kW + 1},
        {100, 0, 5000},                    // length 0 empties the destination
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("source " + std::to_string(c.source_size) + " length " +
                     std::to_string(c.length) + " old " + std::to_string(c.old_destination));
        std::string source = Pattern(static_cast<size_t>(c.source_size), 5);
        WriteFile(Path("src"), source);
        // Removes the previous case's destination, so a -1 case really starts with no file there.
        unlink(Path("dst").c_str());
        if (c.old_destination >= 0) {
            WriteFile(Path("dst"), Pattern(static_cast<size_t>(c.old_destination), 9));
        }
        ASSERT_EQ(copyFile(Path("src").c_str(), Path("dst").c_str(), c.length), 0);
        // Compares with == instead of EXPECT_EQ, so a failure does not print strings many windows
        // long.
        EXPECT_TRUE(ReadFile(Path("dst")) == source.substr(0, static_cast<size_t>(c.length)));
    }
}

TEST_F(CopyTest, NewDestinationHasMode0644UnderTheUmask) {
    WriteFile(Path("src"), "abc");
    // A 0700 source shows that the source mode is not carried over.
    chmod(Path("src").c_str(), 0700);
    mode_t old = umask(022);
    ASSERT_EQ(copyFile(Path("src").c_str(), Path("dst").c_str(), 3), 0);
    // 0644 with 027 masked off is 0640, the mode dst2 is expected to get.
    umask(027);
    ASSERT_EQ(copyFile(Path("src").c_str(), Path("dst2").c_str(), 3), 0);
    umask(old);
    struct stat st;
    ASSERT_EQ(stat(Path("dst").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    ASSERT_EQ(stat(Path("dst2").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// The "outside" file stays "keep" only if the open through link-dst failed instead of writing to
// the file the link points at.
TEST_F(CopyTest, FailuresAreReportedWithTheirCodes) {
    WriteFile(Path("src"), Pattern(kW + 1));
    WriteFile(Path("outside"), "keep");
    EXPECT_EQ(symlink(Path("src").c_str(), Path("link-src").c_str()), 0);
    EXPECT_EQ(symlink(Path("outside").c_str(), Path("link-dst").c_str()), 0);
    // Because both ends are opened with O_NOFOLLOW, a symlink at either path fails with ELOOP.
    // Length -1 makes ftruncate fail with EINVAL, which is -3. A request for 2*kW bytes from a
    // kW+1 byte source fails on a source window, which is -2 with the source path.
    struct Case {
        const char *source;
        const char *destination;
        off_t length;
        int rc;
        std::string message;
    } cases[] = {
        {"missing", "dst", 1, -1, "Copy open(fd1): No such file or directory\n"},
        {"src", "no/dst", 1, -1, "Copy open(fd2): No such file or directory\n"},
        {"link-src", "dst", 1, -1, "Copy open(fd1): Too many levels of symbolic links\n"},
        {"src", "link-dst", 1, -1, "Copy open(fd2): Too many levels of symbolic links\n"},
        {"src", "dst", -1, -3, "Copy ftruncate(fd2): Invalid argument\n"},
        {"src", "dst", 2 * kW, -2, Path("src") + ": No data available\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.source) + " -> " + c.destination);
        // Captures stderr, so each case's message is compared exactly, newline included.
        CaptureFd err(2);
        EXPECT_EQ(copyFile(Path(c.source).c_str(), Path(c.destination).c_str(), c.length), c.rc);
        EXPECT_EQ(err.text(), c.message);
    }
    EXPECT_EQ(ReadFile(Path("outside")), "keep");
}

// F_GETFD fails on a descriptor that is no longer open.
bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST_F(CopyTest, CopyOnlineKeepsTheSourceOpenOnlyOnSuccess) {
    std::string bytes = Pattern(2 * kW + 3);
    WriteFile(Path("src"), bytes);

    int fd = open(Path("src").c_str(), O_RDONLY);
    ASSERT_EQ(copyOnline(fd, Path("dst").c_str(), 2 * kW + 3), 0);
    EXPECT_TRUE(IsOpen(fd));
    EXPECT_TRUE(ReadFile(Path("dst")) == bytes);
    // copyOnline leaves the descriptor open on success, so closing it is up to the test.
    close(fd);

    {
        fd = open(Path("src").c_str(), O_RDONLY);
        CaptureFd err(2);
        // The missing directory "no" makes the destination open fail; copyOnline must then close
        // fd itself.
        EXPECT_EQ(copyOnline(fd, Path("no/dst").c_str(), 1), -1);
        EXPECT_FALSE(IsOpen(fd));
        EXPECT_EQ(err.text(), "CopyOnline open(fd2): No such file or directory\n");
    }
    {
        fd = open(Path("src").c_str(), O_RDONLY);
        CaptureFd err(2);
        // 3*kW bytes asked of a 2*kW+3 byte source makes a source window fail; the message names
        // the source as "original file".
        EXPECT_EQ(copyOnline(fd, Path("dst").c_str(), 3 * kW), -2);
        EXPECT_FALSE(IsOpen(fd));
        EXPECT_EQ(err.text(), "original file: No data available\n");
    }
}

TEST_F(CopyTest, MoveWithinOneFileSystemIsARename) {
    WriteFile(Path("src"), "content");
    struct stat before, after;
    ASSERT_EQ(stat(Path("src").c_str(), &before), 0);
    ASSERT_EQ(moveFile(Path("src").c_str(), Path("dst").c_str(), 7), 0);
    ASSERT_EQ(stat(Path("dst").c_str(), &after), 0);
    // A rename keeps the inode, while a copy would produce a new one.
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_FALSE(Exists(Path("src")));

    // Rename fails with ENOENT, not EXDEV, so no copy is attempted and no destination appears.
    EXPECT_EQ(moveFile(Path("missing").c_str(), Path("dst2").c_str(), 7), -1);
    EXPECT_FALSE(Exists(Path("dst2")));
}

// /dev/shm and /tmp are expected on different devices, so rename fails with EXDEV and moveFile
// copies and then unlinks the source; both directions are tried.
TEST(MoveFile, AcrossFileSystemsCopiesAndRemovesTheSource) {
    TempDir shm("/dev/shm");
    TempDir disk("/tmp");
    struct stat a, b;
    ASSERT_EQ(stat(shm.path().c_str(), &a), 0);
    ASSERT_EQ(stat(disk.path().c_str(), &b), 0);
    ASSERT_NE(a.st_dev, b.st_dev) << "the two directories must lie on different file systems";
    std::string bytes = Pattern(2 * kW + 7);
    for (const TempDir *from : {&shm, &disk}) {
        const TempDir *to = from == &shm ? &disk : &shm;
        SCOPED_TRACE(from->path() + " -> " + to->path());
        WriteFile(*from / "src", bytes);
        ASSERT_EQ(moveFile((*from / "src").c_str(), (*to / "dst").c_str(), 2 * kW + 7), 0);
        EXPECT_FALSE(Exists(*from / "src"));
        EXPECT_TRUE(ReadFile(*to / "dst") == bytes);
    }

    // A failed copy keeps the source.
    WriteFile(shm / "short", "abc");
    // Swallows the message of the failed copy below.
    CaptureFd err(2);
    // Ten bytes are asked of a three-byte source, so copyFile fails with -2 and the source is not
    // unlinked.
    EXPECT_EQ(moveFile((shm / "short").c_str(), (disk / "short").c_str(), 10), -2);
    EXPECT_EQ(ReadFile(shm / "short"), "abc");
}

// On a full file system the copy fails with -3 instead of dying of SIGBUS
// when it stores into the mapped destination.  The child makes a private
// mount namespace with a tmpfs of 1 MiB for the destination.
TEST(CopyDeathTest, FullFileSystemIsASizingFailure) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root: the small file system is mounted in a mount namespace";
    }
    // The fast style forks without re-executing, so the child still sees the TempDirs created
    // here.
    GTEST_FLAG_SET(death_test_style, "fast");
    TempDir source_dir;
    TempDir mount_point;
    WriteFile(source_dir / "src", Pattern(2 * kW));
    std::string source = source_dir / "src";
    std::string destination = mount_point / "dst";
    // Exit codes 2 to 4 mark a failed setup step, and 10 - rc turns other results into 10, 11 or
    // 12. MS_PRIVATE keeps the tmpfs mount out of the parent's namespace. The expected text is the
    // message copyWindows prints when fallocate cannot reserve blocks.
    EXPECT_EXIT(
        {
            if (unshare(CLONE_NEWNS) != 0) _exit(2);
            if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(3);
            if (mount("none", mount_point.path().c_str(), "tmpfs", 0, "size=1m") != 0) _exit(4);
            int rc = copyFile(source.c_str(), destination.c_str(), 2 * kW);
            _exit(rc == -3 ? 0 : 10 - rc);
        },
        ::testing::ExitedWithCode(0), "Copy ftruncate\\(fd2\\): No space left on device");
}

}  // namespace
