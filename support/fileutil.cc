/*
 * Creates directories (single, nested, or a path's parents) and treats an existing directory as
 * success. Moves a file by rename, falling back to a copy and unlink across file systems. Derives
 * a "cow" path from the MD5 hex digest of a symlink's target. Removes a directory tree through
 * descriptor-relative calls that never follow symbolic links. Failures print messages and return
 * nonzero codes.
 */
#include "support/fileutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "support/md5.h"
#include "support/message.h"

int makeDir(const char *path) {
    if (mkdir(path, 0755) == 0) return 0;
    // Saved because the stat below overwrites errno.
    int saved = errno;
    struct stat st;
    // mkdir can fail because the path already exists; that is success when it is a directory.
    if (stat(path, &st) == 0) {
        if (S_ISDIR(st.st_mode)) return 0;
        tool_message(0, "Mkdir %s: exists but is not a directory", path);
        return 1;
    }
    tool_message(0, "Mkdir %s: %s", path, strerror(saved));
    return 1;
}

int makeDirs(const char *path) {
    struct stat st;
    if (stat(path, &st) == 0) {
        if (S_ISDIR(st.st_mode)) return 0;
        tool_message(0, "Mkdir %s: exists but not a directory", path);
        return 1;
    }
    std::string copy(path);
    // Paths of kMaxPath characters or more are refused before any directory is made.
    if (copy.size() >= kMaxPath) {
        tool_message(0, "Mkdir %s: %s", path, strerror(ENAMETOOLONG));
        return 1;
    }
    while (copy.size() > 1 && copy.back() == '/') copy.pop_back();

    // Leading slashes are skipped so the root itself is never created. For "/a//b", makeDir runs
    // on "/a", the doubled slash is skipped, and the loop ends with makeDir("/a//b").
    size_t pos = 0;
    while (pos < copy.size() && copy[pos] == '/') pos++;
    for (;;) {
        size_t slash = copy.find('/', pos);
        if (slash == std::string::npos) break;
        // Cuts the string at this slash temporarily so makeDir sees only the prefix; the slash is
        // restored before any return.
        copy[slash] = '\0';
        int rc = makeDir(copy.c_str());
        copy[slash] = '/';
        if (rc != 0) return 1;
        pos = slash;
        while (pos < copy.size() && copy[pos] == '/') pos++;
    }
    return makeDir(copy.c_str());
}

int makeParentDirs(const char *path) {
    const char *last = strrchr(path, '/');
    if (last == nullptr) return 0;
    // Keeps the trailing slash: "a/b/c" gives "a/b/", which makeDirs trims; "/x" gives "/", an
    // existing directory. A path with no slash needs no parent and returns 0.
    std::string parent(path, static_cast<size_t>(last - path) + 1);
    return makeDirs(parent.c_str());
}

int moveFile(const char *source, const char *destination, off_t length) {
    if (rename(source, destination) == 0) return 0;
    // Only a cross-device failure falls back to copying; any other rename error returns -1 with
    // nothing created.
    if (errno != EXDEV) return -1;
    int rc = copyFile(source, destination, length);
    if (rc != 0) return rc;
    // The source is removed only after a complete copy, and a failing unlink does not change the
    // result.
    unlink(source);
    return 0;
}

int magicLinkCowPath(const char *area, char *result, const char *link) {
    char target[kMaxPath + 1];
    // readlink does not add a NUL, so exactly n bytes of the target are hashed.
    ssize_t n = readlink(link, target, sizeof target);
    if (n < 0) {
        tool_message(0, "\nFailed to read magic-link %s", link);
        return -1;
    }
    unsigned char digest[kMd5DigestSize];
    Md5Context context;
    md5Init(&context);
    md5Update(&context, target, static_cast<size_t>(n));
    md5Final(digest, &context);
    char hex[kMd5HexSize];
    md5DigestHex(digest, hex);
    int len = snprintf(result, kMaxPath, "%s/cow/%s", area, hex);
    // A return of kMaxPath or more means the path was truncated, so result is emptied and -1
    // returned.
    if (len < 0 || static_cast<size_t>(len) >= kMaxPath) {
        result[0] = '\0';
        tool_message(0, "%s/cow/%s: %s", area, hex, strerror(ENAMETOOLONG));
        return -1;
    }
    return 0;
}

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Closes a directory stream.
struct DirCloser {
    void operator()(DIR *dir) const { closedir(dir); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

// Removes what lies in the directory open as `fd` (owned: it is closed
// here), whose path is `path`, without removing the directory itself.
int removeContents(int fd, const std::string &path) {
    // Once fdopendir succeeds, the stream owns fd; on failure fd is closed here.
    UniqueDir dir(fdopendir(fd));
    if (dir == nullptr) {
        close(fd);
        tool_message(3, "opendir(%s) error\n", path.c_str());
        return -1;
    }
    int dfd = dirfd(dir.get());
    for (;;) {
        // Cleared so that a nullptr from readdir can be told apart as end of stream (errno still
        // 0) or as an error.
        errno = 0;
        struct dirent *entry = readdir(dir.get());
        if (entry == nullptr) {
            if (errno == 0) return 0;
            tool_message(1, "readdir(%s) error", path.c_str());
            return -2;
        }
        const char *name = entry->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
        std::string child = path + "/" + name;
        struct stat st;
        // AT_SYMLINK_NOFOLLOW makes a symlink to a directory count as a non-directory, so it is
        // unlinked instead of followed.
        if (child.size() >= kMaxPath || fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            tool_message(1, "stat(%s) error", child.c_str());
            return -3;
        }
        if (!S_ISDIR(st.st_mode)) {
            if (unlinkat(dfd, name, 0) != 0) {
                tool_message(1, "unlink(%s) error", child.c_str());
                return -4;
            }
            continue;
        }
        // O_NOFOLLOW and O_DIRECTORY make the open fail if the name was replaced by a link or a
        // non-directory after the fstatat.
        int sub = openat(dfd, name, kDirFlags);
        if (sub < 0) {
            tool_message(3, "opendir(%s) error\n", child.c_str());
            return -1;
        }
        int rc = removeContents(sub, child);
        // rmdir is tried even after the subtree failed; a failing rmdir returns -5, otherwise the
        // subtree's code is passed up.
        if (unlinkat(dfd, name, AT_REMOVEDIR) != 0) {
            tool_message(1, "rmdir(%s) error", child.c_str());
            return -5;
        }
        if (rc != 0) return rc;
    }
}

}  // namespace

int removeTree(const char *path) {
    int fd = open(path, kDirFlags);
    if (fd < 0) {
        tool_message(3, "opendir(%s) error\n", path);
        return -1;
    }
    // removeContents takes ownership of fd and closes it.
    int rc = removeContents(fd, path);
    // The top directory is removed even after a failure inside; -5 then overrides the inner code.
    if (rmdir(path) != 0) {
        tool_message(1, "rmdir(%s) error", path);
        return -5;
    }
    return rc;
}
