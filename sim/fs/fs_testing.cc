/*
 * Implements the tests' file helpers: reading a file or link target as a string, counting names
 * with the simulation's temporary prefix, setting the fault attribute, and checking an entry's
 * type, content, permission bits, owner and mtime.
 */
#include "sim/fs/fs_testing.h"

#include <dirent.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace kqsim::fs {

std::string read_file(const std::string &path) {
    std::string out;
    // O_NOFOLLOW makes a symbolic link give "<unreadable>"; a read error ends the loop and returns
    // what was read so far.
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW));
    if (!fd.valid()) return "<unreadable>";
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd.get(), buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
    return out;
}

std::string link_target(const std::string &path) {
    char buffer[PATH_MAX];
    ssize_t n = readlink(path.c_str(), buffer, sizeof buffer);
    return n < 0 ? "<no link>" : std::string(buffer, static_cast<size_t>(n));
}

int temporaries_in(const std::string &dir) {
    int count = 0;
    DIR *d = opendir(dir.c_str());
    while (struct dirent *e = d == nullptr ? nullptr : readdir(d)) {
        // The prefix is the one next_temp_name gives; a missing directory counts 0.
        if (std::string(e->d_name).compare(0, 7, ".kqsim-") == 0) count++;
    }
    if (d != nullptr) closedir(d);
    return count;
}

void set_fault(const std::string &path, const char *fault) {
    // ASSERT_EQ in a void function ends only this helper on failure, reporting the errno text.
    ASSERT_EQ(0, lsetxattr(path.c_str(), "user.kqsim.fault", fault, strlen(fault), 0)) << strerror(errno);
}

namespace {

const char *kind_name(Kind k) {
    return k == Kind::kRegular ? "regular" : k == Kind::kShortcut ? "shortcut" : "symlink";
}

}  // namespace

void expect_entry(const std::string &path, Kind kind, const std::string &text, mode_t perm,
                  uid_t uid, gid_t gid, time_t mtime) {
    SCOPED_TRACE(path + " as " + kind_name(kind));
    struct stat st;
    ASSERT_EQ(0, lstat(path.c_str(), &st)) << strerror(errno);
    if (kind == Kind::kSymlink) {
        ASSERT_TRUE(S_ISLNK(st.st_mode));
        EXPECT_EQ(text, link_target(path));
    } else {
        ASSERT_TRUE(S_ISREG(st.st_mode));
        // A shortcut carries the sticky bit besides `perm`, so 0640 is expected as 01640.
        EXPECT_EQ(kind == Kind::kShortcut ? perm | S_ISVTX : perm, st.st_mode & 07777);
        EXPECT_EQ(text, read_file(path));
    }
    EXPECT_EQ(uid, st.st_uid);
    EXPECT_EQ(gid, st.st_gid);
    if (mtime >= 0) {
        EXPECT_EQ(mtime, st.st_mtim.tv_sec);
    }
}

}  // namespace kqsim::fs
