// Simulated file system: caching a marked file in an area file.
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

// Each case checks which kind of entry replaces the file after caching: id 101 expects a symlink,
// id 102 a shortcut, and the third case repeats 101 with a second hard link to the file.
TEST_F(SimFsTest, CacheMovesTheContentAndLeavesAMagicEntry) {
    struct Case {
        int id;
        bool hard_linked;
        Kind entry;
    } cases[] = {{101, false, Kind::kSymlink}, {102, false, Kind::kShortcut}, {101, true, Kind::kSymlink}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.id) + (c.hard_linked ? " hard-linked" : ""));
        // The fixture's SetUp is called again for every case, so a case starts from what SetUp
        // builds and not from the files the previous case left behind.
        SetUp();
        const std::string ref = "////vc/U/___/dir/f";
        std::string path = make_file(c.id, "dir/f", "DATA");
        if (c.hard_linked) {
            // dir/g shares the inode of dir/f, so the checks at the end can tell whether caching
            // took that inode away from the other name.
            ASSERT_EQ(0, link(path.c_str(), (priv(c.id) + "/dir/g").c_str()));
        }
        // This creates the area's "dir" directory before caching; CacheRefusals shows that a
        // missing area directory makes the cache fail with ENOENT.
        host_->write(area("////vc/U/___/dir/.keep"), "");
        UniqueFd fd = open_root(c.id, "dir/f");
        // A cache request needs a mark set first; without one it fails with EINVAL ("not marked"
        // in CacheRefusals).
        ASSERT_EQ(0, vefs_set_mark(fd.get()));
        ASSERT_EQ(0, vefs_cache_marked(fd.get(), ref.c_str())) << strerror(errno);

        // The area file receives the content and keeps the file's mode, 0640, and the former path
        // becomes the magic entry whose target text is the reference.
        expect_entry(area(ref), Kind::kRegular, "DATA", 0640);
        expect_entry(path, c.entry, ref, 0640);
        // Opening the entry again must give the area content: 4 bytes, which the zeroed 8-byte
        // buffer turns into a terminated string for EXPECT_STREQ.
        UniqueFd through = open_root(c.id, "dir/f");
        char buffer[8] = {};
        EXPECT_EQ(4, read(through.get(), buffer, sizeof buffer));
        EXPECT_STREQ("DATA", buffer);
        if (c.hard_linked) {
            struct stat a, g;
            ASSERT_EQ(0, stat(area(ref).c_str(), &a));
            ASSERT_EQ(0, stat((priv(c.id) + "/dir/g").c_str(), &g));
            // The area file must not be the inode that dir/g still names, so the other link keeps
            // its own copy of "DATA".
            EXPECT_NE(a.st_ino, g.st_ino);
            EXPECT_EQ("DATA", read_file(priv(c.id) + "/dir/g"));
        }
        // A successful cache leaves no temporary file beside the entry.
        EXPECT_EQ(0, temporaries_in(priv(c.id) + "/dir"));
    }
}

TEST_F(SimFsTest, CacheMatchesAnExistingAreaFile) {
    const std::string ref = "////vc/U/___/f";
    struct Case {
        const char *what;
        std::function<void(const std::string &)> make_area;
        int err;  // 0: cached
    } cases[] = {
        {"same content", [&](const std::string &a) { host_->write(a, "DATA"); }, 0},
        {"other content", [&](const std::string &a) { host_->write(a, "DAT4"); }, EEXIST},
        {"other size", [&](const std::string &a) { host_->write(a, "DATA+"); }, EEXIST},
        {"directory", [&](const std::string &a) { host_->write(a + "/x", ""); }, EEXIST},
        {"symlink to same content",
         [&](const std::string &a) {
             host_->write(a + ".real", "DATA");
             ASSERT_EQ(0, symlink((a + ".real").c_str(), a.c_str()));
         },
         EEXIST},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        std::string path = make_file(102, "f", "DATA");
        c.make_area(area(ref));
        struct stat before, after;
        ASSERT_EQ(0, lstat(area(ref).c_str(), &before));
        UniqueFd fd = open_root(102, "f");
        ASSERT_EQ(0, vefs_set_mark(fd.get()));
        errno = 0;
        // Only an existing regular area file with the same content is adopted. Different content,
        // a different size ("DATA+" is 5 bytes), a directory, or even a symlink to the same
        // content fails with EEXIST.
        if (c.err == 0) {
            EXPECT_EQ(0, vefs_cache_marked(fd.get(), ref.c_str())) << strerror(errno);
        } else {
            EXPECT_EQ(-1, vefs_cache_marked(fd.get(), ref.c_str()));
            EXPECT_EQ(c.err, errno);
        }
        // On success the id-102 entry becomes a shortcut to the reference; on refusal it stays the
        // regular file with "DATA".
        expect_entry(path, c.err == 0 ? Kind::kShortcut : Kind::kRegular, c.err == 0 ? ref : "DATA", 0640);
        ASSERT_EQ(0, lstat(area(ref).c_str(), &after));
        EXPECT_EQ(before.st_ino, after.st_ino);
        EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
        EXPECT_EQ(0, temporaries_in(priv(102)));
    }
}

TEST_F(SimFsTest, CacheRefusals) {
    struct Case {
        const char *what;
        const char *ref;
        std::function<void(int fd, const std::string &path)> prepare;  // after the file is opened
        int err;
    } cases[] = {
        {"not marked", "////vc/U/f", [](int, const std::string &) {}, EINVAL},
        {"changed", "////vc/U/f",
         [](int fd, const std::string &p) { vefs_set_mark(fd); chmod(p.c_str(), 0600); }, ESTALE},
        {"cachefail", "////vc/U/f",
         [](int fd, const std::string &p) { set_fault(p, "cachefail"); vefs_set_mark(fd); }, EIO},
        {"not a reference", "/vc/U/f", [](int fd, const std::string &) { vefs_set_mark(fd); }, EINVAL},
        {"leaves the area", "////vc/../../f", [](int fd, const std::string &) { vefs_set_mark(fd); }, EINVAL},
        {"no area directory", "////vc/none/f", [](int fd, const std::string &) { vefs_set_mark(fd); }, ENOENT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        host_->write(area("////vc/U/.keep"), "");
        std::string path = make_file(101, "f", "DATA");
        UniqueFd fd = open_root(101, "f");
        // prepare runs on the open descriptor. In "changed", the chmod after the mark changes the
        // file's change stamp, which gives ESTALE; in "cachefail", the fault is set before the
        // mark and gives EIO.
        c.prepare(fd.get(), path);
        struct stat before;
        // before is taken after prepare, so the chmod of "changed" is part of it; a refusal must
        // leave the same regular inode with "DATA" and create nothing in the area.
        ASSERT_EQ(0, lstat(path.c_str(), &before));
        errno = 0;
        EXPECT_EQ(-1, vefs_cache_marked(fd.get(), c.ref));
        EXPECT_EQ(c.err, errno);
        struct stat after;
        ASSERT_EQ(0, lstat(path.c_str(), &after));
        EXPECT_TRUE(S_ISREG(after.st_mode));
        EXPECT_EQ(before.st_ino, after.st_ino);
        EXPECT_EQ("DATA", read_file(path));
        EXPECT_NE(0, access(area("////vc/U/f").c_str(), F_OK));
        EXPECT_EQ(0, temporaries_in(priv(101)));
    }

    // An entry that is already magic cannot be cached again.
    SetUp();
    host_->write(area("////vc/U/f"), "DATA");
    // m is a symlink whose text is a reference, so it opens as a magic entry; marking it succeeds,
    // but caching it again is refused with EINVAL.
    ASSERT_EQ(0, symlink("////vc/U/f", (priv(101) + "/m").c_str()));
    UniqueFd fd = open_root(101, "m");
    ASSERT_EQ(0, vefs_set_mark(fd.get()));
    EXPECT_EQ(-1, vefs_cache_marked(fd.get(), "////vc/U/g"));
    EXPECT_EQ(EINVAL, errno);
}

// A descriptor's name is remembered once its file's change time is old
// enough; the rename of a directory above the file leaves that time alone,
// so the request must find the file where it now lies, and not take
// another file for it at the old name.
TEST_F(SimFsTest, CacheFollowsTheMarkedFileIntoARenamedDirectory) {
    const std::string ref = "////vc/U/e/f";
    host_->write(area("////vc/U/e/.keep"), "");
    make_file(101, "d/f", "DATA");
    // A 150 ms sleep makes the file's change time older than the 100 ms that descriptor.cc needs
    // before it remembers a name, so the mark can be set with the name remembered.
    usleep(150 * 1000);
    UniqueFd fd = open_root(101, "d/f");
    ASSERT_EQ(0, vefs_set_mark(fd.get())) << strerror(errno);
    // Renaming d to e leaves f's change time as it was, and a new d/f with other content then sits
    // at the remembered name; the cache must still act on e/f and leave the new file untouched.
    ASSERT_EQ(0, rename((priv(101) + "/d").c_str(), (priv(101) + "/e").c_str()));
    std::string other = make_file(101, "d/f", "NEW!");
    EXPECT_EQ(0, vefs_check_mark(fd.get())) << strerror(errno);
    ASSERT_EQ(0, vefs_cache_marked(fd.get(), ref.c_str())) << strerror(errno);
    expect_entry(priv(101) + "/e/f", Kind::kSymlink, ref, 0640);
    expect_entry(area(ref), Kind::kRegular, "DATA", 0640);
    expect_entry(other, Kind::kRegular, "NEW!", 0640);
}

TEST_F(SimFsTest, ShortcutOrSymlinkByTheVersionLink) {
    struct Case {
        const char *what;
        int layout;
        const char *version;
        bool version_in_fs;  // where the link is put, whatever the layout says
        const char *listed;  // layout table value, or null
        Kind entry;
    } cases[] = {
        {"layout 0, 005.004", 0, "005.004", false, nullptr, Kind::kShortcut},
        {"layout 0, 005.003", 0, "005.003", false, nullptr, Kind::kSymlink},
        {"layout 3, 005.004", 3, "005.004", false, nullptr, Kind::kShortcut},
        {"layout 4, 005.004", 4, "005.004", true, nullptr, Kind::kShortcut},
        {"layout 4, link beside fs", 4, "005.004", false, "4", Kind::kSymlink},
        {"listed 7, link in fs", 4, "005.004", true, "7", Kind::kShortcut},
        {"005.0040", 4, "005.0040", true, nullptr, Kind::kSymlink},
        {"no link", 4, "", true, nullptr, Kind::kSymlink},
    };
    // Each case uses a new container id, starting at 201, so a VERSION link or layout entry from
    // an earlier case cannot affect a later one.
    int id = 200;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        id++;
        host_->add_container(id, c.layout, "");
        // An empty version means no VERSION link at all; version_in_fs puts the link under fs/
        // whatever the layout is.
        if (c.version[0] != '\0') {
            std::string link = host_->ve_private(id) + (c.version_in_fs ? "/fs/VERSION" : "/VERSION");
            ASSERT_EQ(0, symlink(c.version, link.c_str()));
        }
        if (c.listed != nullptr) host_->list_layout(host_->ve_private(id), c.listed);
        host_->mount(id, c.layout);
        std::string path = host_->private_root(id, c.layout) + "/f";
        host_->write(path, "DATA");
        set_attributes(path, kUid, kGid, 0600, kAtime, kMtime);
        std::string ref = "////vc/" + std::to_string(id);
        UniqueFd fd = open_root(id, "f");
        ASSERT_EQ(0, vefs_set_mark(fd.get()));
        ASSERT_EQ(0, vefs_cache_marked(fd.get(), ref.c_str())) << strerror(errno);
        expect_entry(path, c.entry, ref, 0600);
    }
}

}  // namespace
}  // namespace kqsim::fs
