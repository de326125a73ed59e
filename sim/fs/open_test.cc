// Simulated backend: opening through a mounted root, the statfs test, the
// symbolic-link system calls, and the behaviour without a host.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "platform/platform.h"
#include "sim/fs/fs_testing.h"
#include "sim/kqctl/testing_host.h"
#include "support/fd.h"

namespace {

using kqsim::fs::read_file;
using kqsim::fs::temporaries_in;
using kqsim::test::set_attributes;
using kqsim::test::TestingHost;

// The same reference as area_ below, which SetUp writes by hand as the template directory followed
// by the text after the leading slashes.
constexpr char kReference[] = "////vc/u1/___/etc/data";

// Reads with pread from the offset reached so far until pread gives 0 or fails, so the
// descriptor's own offset is never moved; on an invalid descriptor pread fails at once and the
// result is "".
std::string read_fd(int fd) {
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = pread(fd, buffer, sizeof buffer, static_cast<off_t>(out.size()))) > 0) {
        out.append(buffer, static_cast<size_t>(n));
    }
    return out;
}

class SimOpenTest : public ::testing::Test {
 protected:
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root: containers are bind-mounted in a private mount namespace";
        }
        // The containers are bind-mounted, and a private mount namespace keeps these mounts out of
        // the rest of the host.
        kqsim::test::enter_private_mount_namespace();
        host_.reset();  // a host made earlier goes first: it unsets KQSIM_HOST
        host_ = std::make_unique<TestingHost>();
        host_->add_container(101, 0, "");
        // Container 102 is configured but not mounted, so its VE_ROOT is a plain directory to
        // every call.
        host_->add_container(102, 0, "");  // stays unmounted
        host_->mount(101, 0);
        root_ = host_->ve_root(101);
        priv_ = host_->private_root(101, 0);
        area_ = host_->template_dir() + "/vc/u1/___/etc/data";
        host_->write(area_, "AREA");
        // set_attributes takes owner, group, permission bits, access time and modification time in
        // that order; the area file's 0640 and 600000000 are checked again after the link calls.
        set_attributes(area_, 11, 12, 0640, 500000000, 600000000);
        ASSERT_EQ(0, symlink(kReference, (priv_ + "/link").c_str()));
        // The link's owner and times are the ones a write open must carry over to the container's
        // copy.
        set_attributes(priv_ + "/link", 2001, 2002, 0, 1000000000, 1100000000);
        host_->write(priv_ + "/short", kReference);
        // A regular file holding the reference, with the sticky bit and a size of at least 4 bytes
        // and below PATH_MAX, is exactly what open_plain_entry will not open directly, as it may
        // be a shortcut.
        set_attributes(priv_ + "/short", 3001, 3002, 01604, 1200000000, 1300000000);
        // Not sticky, so a read-only open of it takes the direct path in open_plain_entry.
        host_->write(priv_ + "/plain", "PLAIN");
    }

    std::unique_ptr<TestingHost> host_;
    std::string root_, priv_, area_;
};

TEST_F(SimOpenTest, ReadOnlyOpenOfAMagicEntryGivesTheAreaFile) {
    for (const char *name : {"link", "short"}) {
        // O_NOFOLLOW must make no difference: the read-only path strips it before opening the area
        // file.
        for (int flags : {O_RDONLY, O_RDONLY | O_NOFOLLOW}) {
            SCOPED_TRACE(std::string(name) + " flags " + std::to_string(flags));
            struct stat before, after;
            ASSERT_EQ(0, lstat((priv_ + "/" + name).c_str(), &before));
            UniqueFd fd(platform_open((root_ + "/" + name).c_str(), flags));
            ASSERT_TRUE(fd.valid()) << strerror(errno);
            EXPECT_EQ("AREA", read_fd(fd.get()));
            ASSERT_EQ(0, lstat((priv_ + "/" + name).c_str(), &after));
            // Inode and mode are unchanged, so the entry itself was neither replaced nor copied by
            // the read-only open.
            EXPECT_EQ(before.st_ino, after.st_ino);
            EXPECT_EQ(before.st_mode, after.st_mode);
            // The shortcut's content is read without touching its access
            // time (a symlink's target cannot be read so on Linux).
            if (std::string(name) == "short") {
                EXPECT_EQ(before.st_atim.tv_sec, after.st_atim.tv_sec);
            }
        }
    }
}

TEST_F(SimOpenTest, WriteOpenGivesTheContainerItsOwnCopy) {
    struct Case {
        const char *name;
        int flags;
        mode_t perm;  // shortcut: its own bits without sticky; symlink: the area file's
        uid_t uid;
        gid_t gid;
        time_t atime, mtime;
        const char *content;
    } cases[] = {
        {"link", O_WRONLY, 0640, 2001, 2002, 1000000000, 1100000000, "AREA"},
        {"short", O_RDWR, 0604, 3001, 3002, 1200000000, 1300000000, "AREA"},
        {"short", O_WRONLY | O_TRUNC, 0604, 3001, 3002, 1200000000, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " flags " + std::to_string(c.flags));
        // Each case starts from a new host, since the previous one replaced the entry with a copy.
        SetUp();
        std::string entry = priv_ + "/" + c.name;
        UniqueFd fd(platform_open((root_ + "/" + c.name).c_str(), c.flags));
        ASSERT_TRUE(fd.valid()) << strerror(errno);
        struct stat st;
        ASSERT_EQ(0, lstat(entry.c_str(), &st));
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(c.perm, st.st_mode & 07777);
        EXPECT_EQ(c.uid, st.st_uid);
        EXPECT_EQ(c.gid, st.st_gid);
        EXPECT_EQ(c.atime, st.st_atim.tv_sec);
        // For the O_TRUNC case the expected time is 0 and no check is made, as truncation sets a
        // new modification time.
        if (c.mtime != 0) {
            EXPECT_EQ(c.mtime, st.st_mtim.tv_sec);
        }
        EXPECT_EQ(c.content, read_file(entry));

        // Writing "NEW" over "AREA" at offset 0 gives "NEWA"; over the truncated empty copy it
        // gives "NEW".
        ASSERT_EQ(3, pwrite(fd.get(), "NEW", 3, 0));
        EXPECT_EQ("AREA", read_file(area_));
        // The copy has no sticky bit, so this read-only open now takes the direct path and must
        // see the written data, not the area file.
        UniqueFd again(platform_open((root_ + "/" + c.name).c_str(), O_RDONLY));
        ASSERT_TRUE(again.valid());
        EXPECT_EQ(c.content == std::string("") ? "NEW" : "NEWA", read_fd(again.get()));
        EXPECT_EQ(0, temporaries_in(priv_));
    }
}

TEST_F(SimOpenTest, OtherEntriesOpenAsOpenDoes) {
    // The parent "dir/.." is opened before any name is created, and that open fails with ENOENT
    // because "dir" is missing.
    UniqueFd created(platform_open((root_ + "/dir/../new").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
    ASSERT_FALSE(created.valid());  // "dir" does not exist
    EXPECT_EQ(ENOENT, errno);
    // Repeated slashes are collapsed when the container is matched, so the remainder is just
    // "new", created in the private root.
    created.reset(platform_open((root_ + "//new").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
    ASSERT_TRUE(created.valid()) << strerror(errno);
    struct stat st;
    EXPECT_EQ(0, lstat((priv_ + "/new").c_str(), &st));

    errno = 0;
    // O_CREAT | O_EXCL on a magic entry counts as an existing name: EEXIST, and the link stays a
    // link.
    EXPECT_EQ(-1, platform_open((root_ + "/link").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
    EXPECT_EQ(EEXIST, errno);
    ASSERT_EQ(0, lstat((priv_ + "/link").c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));

    EXPECT_EQ(-1, platform_open((root_ + "/missing").c_str(), O_RDONLY));
    EXPECT_EQ(ENOENT, errno);
    UniqueFd plain(platform_open((root_ + "/plain").c_str(), O_RDONLY));
    EXPECT_EQ("PLAIN", read_fd(plain.get()));
    // area_ lies below no VE_ROOT, so the call is a plain open.
    UniqueFd outside(platform_open(area_.c_str(), O_RDONLY));  // in no container
    EXPECT_EQ("AREA", read_fd(outside.get()));
    // The root itself gives an empty remainder, which is opened directly in the root.
    UniqueFd dir(platform_open(root_.c_str(), O_RDONLY | O_DIRECTORY));
    EXPECT_TRUE(dir.valid()) << strerror(errno);
}

TEST_F(SimOpenTest, NothingLeadsOutOfTheContainer) {
    std::string outside = host_->dir() + "/outside";
    host_->write(outside + "/secret", "SECRET");
    ASSERT_EQ(0, symlink(outside.c_str(), (priv_ + "/esc").c_str()));
    ASSERT_EQ(0, symlink("////../../outside/secret", (priv_ + "/evil").c_str()));
    struct Case {
        std::string path;
        int err;
    } cases[] = {
        {root_ + "/esc/secret", ENOENT},
        {root_ + "/../../outside/secret", ENOENT},
        {root_ + "/evil", EINVAL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        errno = 0;
        UniqueFd fd(platform_open(c.path.c_str(), O_RDONLY));
        // Whatever leaked out is printed with the failure; an invalid descriptor reads as "".
        EXPECT_FALSE(fd.valid()) << read_fd(fd.get());
        EXPECT_EQ(c.err, errno);
    }
}

TEST_F(SimOpenTest, StatfsTestIsTrueOnlyForAMountedRoot) {
    ASSERT_EQ(0, mkdir((priv_ + "/sub").c_str(), 0755));
    struct Case {
        std::string path;
        int result;
        int is_root;
    } cases[] = {
        {root_, 0, 1},
        {root_ + "/", 0, 1},
        {root_ + "/sub/..", 0, 1},
        {root_ + "/sub", 0, 0},
        {priv_, 0, 0},
        {host_->ve_root(102), 0, 0},
        {"/tmp", 0, 0},
        {root_ + "/missing", -1, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        int is_root = -1;
        EXPECT_EQ(c.result, platform_is_container_root(c.path.c_str(), &is_root));
        EXPECT_EQ(c.is_root, is_root);
    }
}

TEST_F(SimOpenTest, LinkModeAndTimes) {
    std::string link = priv_ + "/link", plain = priv_ + "/plain";
    // Linux keeps no mode for a link: the call succeeds, the link stays 0777 and the area file
    // stays 0640, since nothing is followed.
    EXPECT_EQ(0, platform_lchmod(link.c_str(), 0600));
    struct stat st;
    ASSERT_EQ(0, lstat(link.c_str(), &st));
    EXPECT_EQ(0777u, st.st_mode & 07777);
    ASSERT_EQ(0, stat(area_.c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 07777);
    EXPECT_EQ(0, platform_lchmod(plain.c_str(), 0600));
    ASSERT_EQ(0, lstat(plain.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);

    struct utimbuf times = {1500000000, 1600000000};
    // AT_SYMLINK_NOFOLLOW sets the link's own times; the area file keeps the 600000000 given in
    // SetUp.
    EXPECT_EQ(0, platform_lutime(link.c_str(), &times));
    ASSERT_EQ(0, lstat(link.c_str(), &st));
    EXPECT_EQ(1500000000, st.st_atim.tv_sec);
    EXPECT_EQ(1600000000, st.st_mtim.tv_sec);
    ASSERT_EQ(0, stat(area_.c_str(), &st));
    EXPECT_EQ(600000000, st.st_mtim.tv_sec);

    EXPECT_EQ(-1, platform_lchmod((priv_ + "/missing").c_str(), 0600));
    EXPECT_EQ(ENOENT, errno);
    EXPECT_EQ(-1, platform_lutime((priv_ + "/missing").c_str(), &times));
    EXPECT_EQ(ENOENT, errno);
}

TEST_F(SimOpenTest, EveryRequestFailsWithoutAHost) {
    // Descriptors are opened before the host is removed, since the calls below need them already
    // open.
    UniqueFd fd(open((priv_ + "/plain").c_str(), O_RDONLY));
    UniqueFd dir(open(root_.c_str(), O_RDONLY | O_DIRECTORY));
    // With KQSIM_HOST unset there is no simulated host, and each call must fail with ENOSYS before
    // it touches its arguments.
    unsetenv("KQSIM_HOST");
    VefsMfileRecord record = {"m", kReference, 0x81A4, 0};
    struct utimbuf times = {1, 2};
    int is_root;
    std::string file = root_ + "/plain", link = priv_ + "/link";
    struct Case {
        const char *what;
        std::function<int()> call;
    } cases[] = {
        {"open", [&] { return platform_open(file.c_str(), O_RDONLY); }},
        {"statfs", [&] { return platform_is_container_root(root_.c_str(), &is_root); }},
        {"lchmod", [&] { return platform_lchmod(link.c_str(), 0600); }},
        {"lutime", [&] { return platform_lutime(link.c_str(), &times); }},
        {"set_mark", [&] { return vefs_set_mark(fd.get()); }},
        {"check_mark", [&] { return vefs_check_mark(fd.get()); }},
        {"cache_marked", [&] { return vefs_cache_marked(fd.get(), kReference); }},
        {"replace_marked", [&] { return vefs_replace_marked(fd.get(), area_.c_str()); }},
        {"create_mfile", [&] { return vefs_create_mfile(dir.get(), &record); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        errno = 0;
        EXPECT_EQ(-1, c.call());
        EXPECT_EQ(ENOSYS, errno);
    }
}

}  // namespace
