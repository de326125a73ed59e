// Simulated file system: opening an entry of a directory descriptor, at any
// depth below a mounted root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "sim/fs/fs_testing.h"

namespace kqsim::fs {
namespace {

// Reference text that each test links an entry to; it begins with "////", as sim_area_path
// requires, and area() of the same text is the file that a read-only open through a mounted root
// must reach.
constexpr char kReference[] = "////vc/U/m";

// What the entry `name` of `dirfd` is: "link:TARGET" or "file:CONTENT"
// followed by " uid:gid mtime".
std::string entry_at(int dirfd, const char *name) {
    struct stat st;
    // The entry itself is described, never what a link names, so a magic link still shows as
    // "link:" here; on failure the error text is returned, and the mismatch then shows it.
    if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return strerror(errno);
    std::string what;
    if (S_ISLNK(st.st_mode)) {
        char target[256];
        // readlinkat does not end the text with a NUL, so only the n bytes it returns are kept; a
        // longer target would be cut at 256.
        ssize_t n = readlinkat(dirfd, name, target, sizeof target);
        what = "link:" + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
    } else {
        UniqueFd fd(openat(dirfd, name, O_RDONLY | O_NOFOLLOW));
        char data[64];
        // At most 64 bytes are read, which covers every content these tests compare.
        ssize_t n = fd.valid() ? pread(fd.get(), data, sizeof data, 0) : -1;
        what = "file:" + std::string(data, n > 0 ? static_cast<size_t>(n) : 0);
    }
    // Only the owner and the modification seconds follow the content: they are what a replacement
    // or a copy-up must carry over from the old entry.
    return what + " " + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " " +
           std::to_string(st.st_mtim.tv_sec);
}

// The directory `levels` levels of 250-character names below `base` (made
// first when `make`), reached one name at a time; `base` itself for 0.
UniqueFd descend(const std::string &base, int levels, bool make) {
    // Each level adds 251 bytes to the path, so 17 levels give 4267 bytes, past the 4096 limit;
    // the directory can then be reached only by opening one name at a time from the last
    // descriptor.
    const std::string name(250, 'd');
    UniqueFd dir(open(base.c_str(), O_RDONLY | O_DIRECTORY));
    for (int i = 0; i < levels && dir.valid(); i++) {
        // An invalid descriptor tells the caller that a level could not be made; errno is left for
        // its message.
        if (make && mkdirat(dir.get(), name.c_str(), 0755) != 0) return UniqueFd();
        dir.reset(openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
    }
    return dir;
}

TEST_F(SimFsTest, OpenAtGivesMagicEntriesTheirMeaningAtAnyDepth) {
    struct Case {
        int levels;    // 17 levels make a path longer than 4096 bytes
        bool replace;  // mark and replace, else open for writing
        std::string after;
    } cases[] = {
        {0, true, "file:NEWDATA 1234:5678 1100000000"},
        {17, true, "file:NEWDATA 1234:5678 1100000000"},
        {0, false, "file:AREA 1234:5678 1100000000"},
        {17, false, "file:AREA 1234:5678 1100000000"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.levels) +
                     (c.replace ? " levels, replace" : " levels, write"));
        SetUp();
        const std::string source = host_->dir() + "/sources/regular";
        host_->write(source, "NEWDATA");
        host_->write(area("////vc/U/m"), "AREA");
        // The levels are made in the private root, where the container's files lie, and the magic
        // link is put at the deepest one.
        UniqueFd priv_dir = descend(priv(101), c.levels, true);
        ASSERT_TRUE(priv_dir.valid()) << strerror(errno);
        ASSERT_EQ(0, symlinkat(kReference, priv_dir.get(), "e"));
        // The link gets its own owner and times so that the final check can tell them apart from
        // those of the area file and the source.
        ASSERT_EQ(0, fchownat(priv_dir.get(), "e", kUid, kGid, AT_SYMLINK_NOFOLLOW));
        struct timespec times[2] = {{kAtime, 0}, {kMtime, 0}};
        ASSERT_EQ(0, utimensat(priv_dir.get(), "e", times, AT_SYMLINK_NOFOLLOW));
        // The same levels are reached again through the mounted root, so that platform_openat sees
        // a directory below a container root.
        UniqueFd dir = descend(host_->ve_root(101), c.levels, false);
        ASSERT_TRUE(dir.valid()) << strerror(errno);

        if (c.replace) {
            // Even with O_NOFOLLOW the magic link opens as the area file, because the read-only
            // path drops O_NOFOLLOW before opening the area.
            UniqueFd fd(platform_openat(dir.get(), "e", O_RDONLY | O_NOFOLLOW));
            ASSERT_TRUE(fd.valid()) << strerror(errno);
            // Zeroed, so the four bytes read form a terminated string for EXPECT_STREQ.
            char data[8] = {};
            EXPECT_EQ(4, pread(fd.get(), data, sizeof data, 0));
            EXPECT_STREQ("AREA", data);
            ASSERT_EQ(0, vefs_set_mark(fd.get())) << strerror(errno);
            ASSERT_EQ(0, vefs_replace_marked(fd.get(), source.c_str())) << strerror(errno);
        } else {
            // A write open makes the container's own copy in place of the link, working from the
            // directory descriptor, so the over-long full path is never needed.
            UniqueFd fd(platform_openat(dir.get(), "e", O_WRONLY | O_NOFOLLOW));
            ASSERT_TRUE(fd.valid()) << strerror(errno);
        }
        // In both modes the entry ends as a regular file that keeps the link's owner and
        // modification time; only its content differs, being the source's or the area file's.
        EXPECT_EQ(c.after, entry_at(priv_dir.get(), "e"));
        // The shared area file must stay as written whatever happened to the container's entry.
        EXPECT_EQ("AREA", read_file(area("////vc/U/m")));
        // Neither the marked replacement nor the copy-up may leave a temporary file behind in the
        // private root.
        EXPECT_EQ(0, temporaries_in(priv(101)));
    }
}

TEST_F(SimFsTest, OpenAtTakesOneNameAndLeavesOtherDirectoriesToTheKernel) {
    host_->write(area("////vc/U/m"), "AREA");
    ASSERT_EQ(0, symlink(kReference, (priv(101) + "/e").c_str()));
    UniqueFd root(open(host_->ve_root(101).c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_TRUE(root.valid());
    // sim_openat takes one entry name only: empty names, dot entries and anything with a slash
    // fail with EINVAL before any directory is looked at.
    for (const char *name : {"", ".", "..", "sub/e", "/e"}) {
        SCOPED_TRACE(name);
        errno = 0;
        EXPECT_EQ(-1, platform_openat(root.get(), name, O_RDONLY));
        EXPECT_EQ(EINVAL, errno);
    }
    // The private area is no mounted root: its magic link is a plain link.
    UniqueFd private_dir(open(priv(101).c_str(), O_RDONLY | O_DIRECTORY));
    errno = 0;
    // The private directory lies below no mounted root, so the kernel's openat handles it and
    // refuses the link under O_NOFOLLOW with ELOOP.
    EXPECT_EQ(-1, platform_openat(private_dir.get(), "e", O_RDONLY | O_NOFOLLOW));
    EXPECT_EQ(ELOOP, errno);
    // The same link, reached through the mounted root, opens as the area file.
    UniqueFd through_root(platform_openat(root.get(), "e", O_RDONLY | O_NOFOLLOW));
    EXPECT_TRUE(through_root.valid()) << strerror(errno);
    // A name that does not exist falls through to a plain open in the root, so O_CREAT | O_EXCL
    // creates it.
    UniqueFd created(platform_openat(root.get(), "new", O_WRONLY | O_CREAT | O_EXCL, 0600));
    EXPECT_TRUE(created.valid()) << strerror(errno);
    // Only the content and owner are compared: the new file's modification time is whatever the
    // creation left.
    EXPECT_EQ("file: 0:0", entry_at(private_dir.get(), "new").substr(0, 9));
}

}  // namespace
}  // namespace kqsim::fs
