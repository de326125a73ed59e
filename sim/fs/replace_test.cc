// Simulated file system: replacing a marked entry, creating magic files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "sim/fs/fs_testing.h"

namespace kqsim::fs {
namespace {

using kqsim::test::set_attributes;

TEST_F(SimFsTest, ReplaceTakesTheNewEntryWithTheOldAttributes) {
    host_->write(area("////vc/U/m"), "AREA");
    // The area file's 0604 shows up again in the magic-link case, as the permission bits the
    // replaced link had.
    set_attributes(area("////vc/U/m"), 0, 0, 0604, 1, 2);
    std::string sources = host_->dir() + "/sources";
    host_->write(sources + "/regular", "NEWDATA");
    set_attributes(sources + "/regular", 0, 0, 0755, 3, 4);
    host_->write(sources + "/shortcut", "////pkg/y");
    set_attributes(sources + "/shortcut", 0, 0, 01644, 3, 4);
    ASSERT_EQ(0, symlink("////pkg/x", (sources + "/symlink").c_str()));

    struct Case {
        const char *what;
        const char *source;
        // The entry is prepared as a regular file or as a magic symlink; the source decides what
        // the entry becomes.
        Kind replaced;  // the container entry: a regular file or a magic symlink
        Kind result;
        const char *text;
        mode_t perm;
    } cases[] = {
        {"regular by symlink", "symlink", Kind::kRegular, Kind::kSymlink, "////pkg/x", 0},
        {"regular by shortcut", "shortcut", Kind::kRegular, Kind::kShortcut, "////pkg/y", 0640},
        {"regular by regular", "regular", Kind::kRegular, Kind::kRegular, "NEWDATA", 0640},
        {"magic symlink by regular", "regular", Kind::kSymlink, Kind::kRegular, "NEWDATA", 0604},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = priv(101) + "/e";
        // Removes the previous case's entry; the failure on the first pass, when there is none, is
        // ignored.
        unlink(path.c_str());
        if (c.replaced == Kind::kRegular) {
            make_file(101, "e", "OLD");
        } else {
            ASSERT_EQ(0, symlink("////vc/U/m", path.c_str()));
            // Owner and times are set on the link itself, as the entry whose attributes the
            // replacement must keep.
            set_attributes(path, kUid, kGid, 0, kAtime, kMtime);
        }
        UniqueFd fd = open_root(101, "e");
        ASSERT_EQ(0, vefs_set_mark(fd.get()));
        std::string source = sources + "/" + c.source;
        ASSERT_EQ(0, vefs_replace_marked(fd.get(), source.c_str())) << strerror(errno);
        expect_entry(path, c.result, c.text, c.perm);
        struct stat st;
        // The source must still exist after the replacement.
        EXPECT_EQ(0, lstat(source.c_str(), &st));  // left for the caller
        EXPECT_EQ(0, temporaries_in(priv(101)));
    }
}

TEST_F(SimFsTest, ReplaceRefusals) {
    std::string sources = host_->dir() + "/sources";
    host_->write(sources + "/regular", "NEWDATA");
    ASSERT_EQ(0, mkdir((sources + "/dir").c_str(), 0755));
    struct Case {
        const char *what;
        const char *source;
        std::function<void(int fd, const std::string &path)> prepare;
        int err;
    } cases[] = {
        {"not marked", "regular", [](int, const std::string &) {}, EINVAL},
        {"changed", "regular",
         [](int fd, const std::string &p) { vefs_set_mark(fd); chmod(p.c_str(), 0600); }, ESTALE},
        {"replacefail", "regular",
         [](int fd, const std::string &p) { set_fault(p, "replacefail"); vefs_set_mark(fd); }, EIO},
        {"missing source", "none", [](int fd, const std::string &) { vefs_set_mark(fd); }, ENOENT},
        {"directory source", "dir", [](int fd, const std::string &) { vefs_set_mark(fd); }, EINVAL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        unlink((priv(101) + "/e").c_str());  // a fresh file without faults
        std::string path = make_file(101, "e", "OLD");
        UniqueFd fd = open_root(101, "e");
        c.prepare(fd.get(), path);
        errno = 0;
        EXPECT_EQ(-1, vefs_replace_marked(fd.get(), (sources + "/" + c.source).c_str()));
        EXPECT_EQ(c.err, errno);
        // Every refusal leaves the old content in place and, by the next check, no temporary
        // behind.
        EXPECT_EQ("OLD", read_file(path));
        EXPECT_EQ(0, temporaries_in(priv(101)));
    }
}

TEST_F(SimFsTest, CreateMfileMakesAShortcut) {
    host_->write(area("////pkg/x"), "PKG");
    host_->write(priv(102) + "/dir/taken", "");
    UniqueFd dir(open((host_->ve_root(102) + "/dir").c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_TRUE(dir.valid());
    VefsMfileRecord record = {"m", "////pkg/x", 0x81A4, 0};
    // The entry lands in the private root of container 102, below "dir".
    ASSERT_EQ(0, vefs_create_mfile(dir.get(), &record)) << strerror(errno);
    expect_entry(priv(102) + "/dir/m", Kind::kShortcut, "////pkg/x", 0644, 0, 0, -1);
    // Read through the mounted root, the new shortcut gives the area file's content, not its own
    // reference text.
    UniqueFd through = open_root(102, "dir/m");
    char buffer[8] = {};
    EXPECT_EQ(3, read(through.get(), buffer, sizeof buffer));
    EXPECT_STREQ("PKG", buffer);

    UniqueFd root(open(host_->ve_root(102).c_str(), O_RDONLY | O_DIRECTORY));
    // The template directory lies below no container root, hence ENOTTY in the cases below.
    UniqueFd outside(open(host_->template_dir().c_str(), O_RDONLY | O_DIRECTORY));
    // A regular file given as the directory fails with ENOTDIR.
    UniqueFd file(open((host_->ve_root(102) + "/dir/taken").c_str(), O_RDONLY));
    struct Case {
        const char *what;
        int dirfd;
        VefsMfileRecord record;
        int err;
    } cases[] = {
        {"taken", dir.get(), {"taken", "////pkg/x", 0x81A4, 0}, EEXIST},
        {"slash in name", dir.get(), {"a/b", "////pkg/x", 0x81A4, 0}, EINVAL},
        {"empty name", dir.get(), {"", "////pkg/x", 0x81A4, 0}, EINVAL},
        {"dot-dot", dir.get(), {"..", "////pkg/x", 0x81A4, 0}, EINVAL},
        {"not a reference", dir.get(), {"n", "pkg/x", 0x81A4, 0}, EINVAL},
        {"magic directory", dir.get(), {"n", "////pkg/x", 0x41ED, 0}, EOPNOTSUPP},
        {"no type", dir.get(), {"n", "////pkg/x", 0x01A4, 0}, EINVAL},
        {"outside", outside.get(), {"n", "////pkg/x", 0x81A4, 0}, ENOTTY},
        {"not a directory", file.get(), {"n", "////pkg/x", 0x81A4, 0}, ENOTDIR},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        errno = 0;
        EXPECT_EQ(-1, vefs_create_mfile(c.dirfd, &c.record));
        EXPECT_EQ(c.err, errno);
    }
    EXPECT_EQ(-1, vefs_create_mfile(dir.get(), nullptr));
    EXPECT_EQ(EFAULT, errno);
    // None of the refused records left an entry named "n" behind.
    EXPECT_NE(0, access((priv(102) + "/dir/n").c_str(), F_OK));

    // The root itself: the entry lands in the private root.
    record.name = "top";
    // With the root's descriptor, the remainder is empty and the entry is made directly in the
    // private root.
    ASSERT_EQ(0, vefs_create_mfile(root.get(), &record)) << strerror(errno);
    expect_entry(priv(102) + "/top", Kind::kShortcut, "////pkg/x", 0644, 0, 0, -1);
}

}  // namespace
}  // namespace kqsim::fs
