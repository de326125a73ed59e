/*
 * Tests the wrappers: the creation record's mode bits, magic-file creation and its failures on a
 * simulated container host, restoring owner, mode and times on files and symbolic links, and
 * reading, setting and copying attribute flags. The platform tests share the PlatformTest fixture,
 * which needs root and mounts container 101 before each test. The record and flag tests run as any
 * user in a plain temporary directory.
 */
#include "src/wrappers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "sim/kqctl/testing_host.h"
#include "testing/test_util.h"

namespace {

using kqtest::ReadFile;
using kqtest::TempDir;

void WriteFile(const std::string &path, const std::string &data, mode_t mode = 0644) {
    // The mode passed to open is narrowed by the umask and ignored for a file that already exists,
    // so the fchmod below is what makes the mode exact.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ASSERT_EQ(fchmod(fd, mode), 0);
    close(fd);
}

struct stat Lstat(const std::string &path) {
    struct stat st;
    memset(&st, 0, sizeof st);
    // EXPECT rather than ASSERT, since the ASSERT macros only work in functions returning void; on
    // failure the zeroed record is returned.
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st;
}

void SetTimes(const std::string &path, time_t atime, time_t mtime) {
    struct timespec times[2] = {{atime, 0}, {mtime, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// A status record as the tree operations pass it.
struct stat Record(mode_t mode, time_t atime, time_t mtime) {
    struct stat st;
    memset(&st, 0, sizeof st);
    st.st_mode = mode;
    // As root the record names other ids (1234, 5678) so that a change of owner shows; any other
    // user can give a file only its own user and group.
    st.st_uid = getuid() == 0 ? 1234 : getuid();
    st.st_gid = getuid() == 0 ? 5678 : getgid();
    st.st_atime = atime;
    st.st_mtime = mtime;
    return st;
}

TEST(WrappersTest, MfileRecord) {
    struct Case {
        mode_t mode;
        bool directory;
        uint32_t expected;
    };
    // Each expected value is the type bits chosen by `directory` OR-ed with mode & 0xFFF: 0104755
    // keeps 04755 = 0x9ED, giving 0x8000 | 0x9ED = 0x89ED; S_IFDIR | 0700 requested as a file
    // gives 0x8000 | 0x1C0 = 0x81C0.
    const Case cases[] = {
        {0100644, false, 0x81A4},
        {0755, true, 0x41ED},
        {0644, false, 0x81A4},          // type bits come from the request, not the mode
        {S_IFDIR | 0700, false, 0x81C0},
        {0104755, false, 0x89ED},       // set-user-ID kept
        {S_IFREG | 07777, true, 0x4FFF},
    };
    const char *name = "bash";
    const char *reference = "////centos/5/x86_64/bash-3.2/bin/bash";
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + (c.directory ? " dir" : " file"));
        VefsMfileRecord record = make_mfile_record(name, reference, c.mode, c.directory);
        EXPECT_EQ(record.mode, c.expected);
        EXPECT_EQ(record.name, name);
        EXPECT_EQ(record.reference, reference);
        EXPECT_EQ(record.pad, 0u);
    }
}

// The platform calls run on a simulated host; its container 101 (layout 4)
// is mounted in the test's private mount namespace.
class PlatformTest : public ::testing::Test {
   protected:
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root: the container is bind-mounted in a mount namespace";
        }
        // Entered before mounting, so the container mount made next is confined to this process's
        // namespace.
        kqsim::test::enter_private_mount_namespace();
        host_.add_container(101, 4, "005.004");
        host_.mount(101, 4);
    }

    kqsim::test::TestingHost host_;
    TempDir dir;
};

TEST_F(PlatformTest, CreateMfileMakesTheEntryInItsParent) {
    const std::string reference = "////centos/5/x86_64/bash-3.2/bin/bash";
    std::string private_root = host_.private_root(101, 4);
    ASSERT_EQ(mkdir((private_root + "/bin").c_str(), 0755), 0);
    struct Case {
        std::string path;  // below VE_ROOT
        mode_t mode;
        std::string entry;  // below the private root
    };
    const Case cases[] = {
        {"/bin/bash", 0100755, "/bin/bash"},
        {"/bin//sh/", 0644, "/bin/sh"},
        {"/top", 0100600, "/top"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        std::string path = host_.ve_root(101) + c.path;
        // Trailing and doubled slashes are trimmed when the path is split: for "/bin//sh/" the
        // name is "sh" and the parent is the VE_ROOT path ending in "/bin", so the entry appears
        // as /bin/sh under the private root.
        ASSERT_EQ(create_mfile(path.c_str(), reference.c_str(), c.mode), 0) << strerror(errno);
        struct stat st = Lstat(private_root + c.entry);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, (c.mode & 0777) | S_ISVTX);  // a shortcut
        EXPECT_EQ(ReadFile(private_root + c.entry), reference);
    }
    // Outside a container the request is foreign to the file system.
    std::string outside = dir / "x";
    EXPECT_EQ(create_mfile(outside.c_str(), reference.c_str(), 0644), -1);
    EXPECT_EQ(errno, ENOTTY);
}

TEST_F(PlatformTest, CreateMfileFailures) {
    // The length check comes before the parent directory is opened, so both the file and the
    // directory form fail with ENAMETOOLONG and make no request.
    std::string too_long = dir.path() + "/" + std::string(4100, 'x');
    errno = 0;
    EXPECT_EQ(create_mfile(too_long.c_str(), "////a/b", 0644), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(create_mdir(too_long.c_str(), "////a/b", 0755), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    std::string missing = dir / "no/such/file";
    // The parent "no/such" does not exist, so opening it fails and errno stays as open set it.
    EXPECT_EQ(create_mfile(missing.c_str(), "////a/b", 0644), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(create_mdir(missing.c_str(), "////a/b", 0755), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(PlatformTest, RestoreAttributesOnSymlinkNeverFollowsIt) {
    std::string target = dir / "target";
    std::string link = dir / "link";
    WriteFile(target, "data", 0600);
    SetTimes(target, 500000000, 600000000);
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    struct stat before = Lstat(target);

    struct stat record = Record(S_IFLNK | 0777, 1000000000, 1100000000);
    // With an S_IFLNK record the link itself gets owner, mode and times through lchown, lchmod and
    // lutime; the target's status, taken before, must not change.
    EXPECT_EQ(restore_attributes(link.c_str(), &record), 0);
    struct stat l = Lstat(link);
    EXPECT_EQ(l.st_uid, record.st_uid);
    EXPECT_EQ(l.st_gid, record.st_gid);
    EXPECT_EQ(l.st_atime, record.st_atime);
    EXPECT_EQ(l.st_mtime, record.st_mtime);
    struct stat t = Lstat(target);
    EXPECT_EQ(t.st_mode, before.st_mode);
    EXPECT_EQ(t.st_uid, before.st_uid);
    EXPECT_EQ(t.st_gid, before.st_gid);
    EXPECT_EQ(t.st_atime, 500000000);
    EXPECT_EQ(t.st_mtime, 600000000);

    // A record of a plain file given for a path that is a symlink: the link
    // is not followed to its target.
    struct stat file_record = Record(S_IFREG | 0644, 1, 2);
    // A non-link record takes the fchmodat path with AT_SYMLINK_NOFOLLOW, which fails here; lchown
    // has already changed the link, but the target's mode and times stay.
    EXPECT_EQ(restore_attributes(link.c_str(), &file_record), -1);
    t = Lstat(target);
    EXPECT_EQ(t.st_mode & 07777, 0600u);
    EXPECT_EQ(t.st_mtime, 600000000);
}

TEST_F(PlatformTest, RestoreAttributesOnFile) {
    std::string file = dir / "file";
    WriteFile(file, "data", 0600);
    struct stat record = Record(S_IFREG | 04755, 1000000000, 1100000000);
    EXPECT_EQ(restore_attributes(file.c_str(), &record), 0);
    struct stat st = Lstat(file);
    EXPECT_EQ(st.st_mode & 07777, 04755u);  // owner set first: set-user-ID survives
    EXPECT_EQ(st.st_uid, record.st_uid);
    EXPECT_EQ(st.st_gid, record.st_gid);
    EXPECT_EQ(st.st_atime, record.st_atime);
    EXPECT_EQ(st.st_mtime, record.st_mtime);
    EXPECT_EQ(ReadFile(file), "data");
    std::string missing = dir / "missing";
    // lchown, the first step, fails on the missing path, and its ENOENT is what the caller sees.
    EXPECT_EQ(restore_attributes(missing.c_str(), &record), -1);
    EXPECT_EQ(errno, ENOENT);
}

// The flags a new file already has are read into `plain` first, so the checks compare against them
// instead of assuming none.
TEST(WrappersTest, FileSystemFlags) {
    TempDir dir;
    std::string source = dir / "source";
    std::string dest = dir / "dest";
    std::string link = dir / "link";
    std::string fifo = dir / "fifo";
    WriteFile(source, "s");
    WriteFile(dest, "d");
    ASSERT_EQ(symlink(source.c_str(), link.c_str()), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);

    long plain = 0, flags = 0;
    ASSERT_EQ(get_fs_flags(source.c_str(), &plain), 0);  // ext4 files carry the extents flag
    EXPECT_EQ(has_fs_flags(source.c_str()), plain != 0 ? 1 : 0);
    ASSERT_EQ(set_fs_flags(source.c_str(), plain | FS_NODUMP_FL), 0);
    ASSERT_EQ(get_fs_flags(source.c_str(), &flags), 0);
    EXPECT_EQ(flags, plain | FS_NODUMP_FL);
    EXPECT_EQ(has_fs_flags(source.c_str()), 1);
    EXPECT_EQ(has_fs_flags((dir / "missing").c_str()), -1);

    // A symbolic link is never followed to its target's flags.
    EXPECT_EQ(get_fs_flags(link.c_str(), &flags), -1);
    EXPECT_EQ(set_fs_flags(link.c_str(), plain), -1);
    ASSERT_EQ(get_fs_flags(source.c_str(), &flags), 0);
    EXPECT_EQ(flags, plain | FS_NODUMP_FL);
    // lstat reports a symbolic link, so copy_fs_flags returns 0 without reading or setting any
    // flag, and the destination gets no NODUMP.
    EXPECT_EQ(copy_fs_flags(link.c_str(), dest.c_str()), 0);
    ASSERT_EQ(get_fs_flags(dest.c_str(), &flags), 0);
    EXPECT_EQ(flags & FS_NODUMP_FL, 0);

    // A FIFO is not opened: 0 even though the destination does not exist.
    EXPECT_EQ(copy_fs_flags(fifo.c_str(), (dir / "nowhere").c_str()), 0);
    EXPECT_EQ(copy_fs_flags((dir / "missing").c_str(), dest.c_str()), -1);

    EXPECT_EQ(copy_fs_flags(source.c_str(), dest.c_str()), 0);
    ASSERT_EQ(get_fs_flags(dest.c_str(), &flags), 0);
    EXPECT_EQ(flags & FS_NODUMP_FL, FS_NODUMP_FL);
    // The source's flags are read, but opening the missing destination for the set request fails,
    // giving -1.
    EXPECT_EQ(copy_fs_flags(source.c_str(), (dir / "nowhere").c_str()), -1);
}

}  // namespace
