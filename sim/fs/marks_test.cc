// Simulated file system: marks set on descriptors and checked.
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

// A fresh descriptor has no mark (EINVAL); once set, the mark passes repeated checks, and each
// change of the file applied below makes the check fail with ESTALE.
TEST_F(SimFsTest, MarksRecordIdentityAndChangeStamp) {
    std::string path = make_file(101, "f", "DATA");
    UniqueFd fd = open_root(101, "f");
    errno = 0;
    EXPECT_EQ(-1, vefs_check_mark(fd.get()));
    EXPECT_EQ(EINVAL, errno);
    ASSERT_EQ(0, vefs_set_mark(fd.get())) << strerror(errno);
    EXPECT_EQ(0, vefs_check_mark(fd.get()));
    EXPECT_EQ(0, vefs_check_mark(fd.get()));

    struct Change {
        const char *what;
        std::function<void(const std::string &)> apply;
    } changes[] = {
        {"content", [](const std::string &p) { FILE *f = fopen(p.c_str(), "a"); fputs("+", f); fclose(f); }},
        {"mtime", [](const std::string &p) { struct timespec t[2] = {{1, 0}, {2, 0}}; utimensat(AT_FDCWD, p.c_str(), t, 0); }},
        {"mode (ctime only)", [](const std::string &p) { chmod(p.c_str(), 0600); }},
        {"replaced", [](const std::string &p) { rename((p + "x").c_str(), p.c_str()); }},
        {"removed", [](const std::string &p) { unlink(p.c_str()); }},
    };
    for (const Change &c : changes) {
        SCOPED_TRACE(c.what);
        // Files are remade each round; "gx" is what the replaced case renames over "g", so the
        // marked descriptor then holds a file no longer under that name.
        std::string file = make_file(101, "g", "DATA");
        make_file(101, "gx", "DATA");
        UniqueFd g = open_root(101, "g");
        ASSERT_EQ(0, vefs_set_mark(g.get()));
        c.apply(file);
        errno = 0;
        EXPECT_EQ(-1, vefs_check_mark(g.get()));
        EXPECT_EQ(ESTALE, errno);
    }

    // A descriptor whose name now belongs to another file stands for no
    // entry, even while its file lives on under another name.
    std::string kept = make_file(101, "k", "DATA");
    make_file(101, "kx", "OTHER");
    // The hard link keeps the original file alive after "kx" is renamed over "k", so the failure
    // comes from the name, not from a vanished inode.
    ASSERT_EQ(0, link(kept.c_str(), (kept + "h").c_str()));
    UniqueFd k = open_root(101, "k");
    ASSERT_EQ(0, rename((kept + "x").c_str(), kept.c_str()));
    errno = 0;
    EXPECT_EQ(-1, vefs_set_mark(k.get()));
    EXPECT_EQ(ENOENT, errno);
}

TEST_F(SimFsTest, MarkFaultsAndForeignDescriptors) {
    std::string busy = make_file(101, "busy", "DATA");
    set_fault(busy, "busy");
    UniqueFd fd = open_root(101, "busy");
    errno = 0;
    EXPECT_EQ(-1, vefs_set_mark(fd.get()));
    EXPECT_EQ(EBUSY, errno);
    // The refused set leaves no mark, hence EINVAL rather than ESTALE.
    EXPECT_EQ(-1, vefs_check_mark(fd.get()));
    EXPECT_EQ(EINVAL, errno);

    std::string changing = make_file(101, "changing", "DATA");
    set_fault(changing, "change");
    fd = open_root(101, "changing");
    // A "change" fault lets the mark be set but makes the following check report ESTALE.
    EXPECT_EQ(0, vefs_set_mark(fd.get()));
    EXPECT_EQ(-1, vefs_check_mark(fd.get()));
    EXPECT_EQ(ESTALE, errno);

    // Files reached other than through a mounted root are not the container
    // file system's.
    for (const std::string &path : {priv(101) + "/busy", host_->dir() + "/etc/sysconfig/kq"}) {
        SCOPED_TRACE(path);
        // Opened by host path rather than through VE_ROOT, so the file is not on the container's
        // file system: ENOTTY.
        UniqueFd other(open(path.c_str(), O_RDONLY));
        errno = 0;
        EXPECT_EQ(-1, vefs_set_mark(other.get()));
        EXPECT_EQ(ENOTTY, errno);
    }
    // An invalid descriptor gives EBADF.
    EXPECT_EQ(-1, vefs_set_mark(-1));
    EXPECT_EQ(EBADF, errno);
}

TEST_F(SimFsTest, AMarkDiesWithItsDescriptor) {
    make_file(101, "a", "DATA");
    make_file(101, "b", "DATA");
    int number;
    {
        UniqueFd a = open_root(101, "a");
        number = a.get();
        ASSERT_EQ(0, vefs_set_mark(a.get()));
    }
    UniqueFd b = open_root(101, "b");
    // The kernel hands out the lowest free number, so "b" gets a's; the EINVAL below shows the
    // mark went with the closed descriptor, not the number.
    ASSERT_EQ(number, b.get());
    errno = 0;
    EXPECT_EQ(-1, vefs_check_mark(b.get()));
    EXPECT_EQ(EINVAL, errno);
}

// A magic symlink in container 101, whose layout uses links, pointing at an area file under the
// template's vc directory.
TEST_F(SimFsTest, AMagicEntryOpenedReadOnlyIsMarkedItself) {
    const std::string ref = "////vc/u/___/m";
    host_->write(area(ref), "AREA");
    std::string link = priv(101) + "/m";
    ASSERT_EQ(0, symlink(ref.c_str(), link.c_str()));
    UniqueFd fd = open_root(101, "m");
    ASSERT_TRUE(fd.valid());
    ASSERT_EQ(0, vefs_set_mark(fd.get())) << strerror(errno);
    EXPECT_EQ(0, vefs_check_mark(fd.get()));
    struct utimbuf times = {5, 6};
    // Only the magic link's own times change while the area file stays untouched; ESTALE shows the
    // mark records the link entry itself, not the area file it names.
    ASSERT_EQ(0, platform_lutime(link.c_str(), &times));  // the link changes, not the area file
    EXPECT_EQ(-1, vefs_check_mark(fd.get()));
    EXPECT_EQ(ESTALE, errno);
}

}  // namespace
}  // namespace kqsim::fs
