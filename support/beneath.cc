/*
 * Opens files and directories named relative to a root descriptor so that ".." climbing above the
 * root and symbolic links on the way make the open fail. open_beneath uses openat2 with resolve
 * restrictions when the kernel has it and otherwise walks the path one directory at a time;
 * have_openat2 keeps the answer after the first call. The other openers build on it or on a
 * similar walk, and DirStream reads a directory while skipping its dot entries.
 */
#include "support/beneath.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "support/fd.h"
#include "support/regular_file.h"

namespace {

// -1 until the first call tells whether the kernel has openat2.
int have_openat2 = -1;

// RESOLVE_BENEATH refuses leaving rootfd's directory (absolute paths and escaping ".." give
// EXDEV), and RESOLVE_NO_SYMLINKS refuses a link at any component, not only the last.
int openat2_beneath(int rootfd, const char *rel, int flags) {
    struct open_how how;
    memset(&how, 0, sizeof how);
    how.flags = static_cast<unsigned long long>(flags);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(syscall(SYS_openat2, rootfd, rel, &how, sizeof how));
}

// The same by hand: every directory on the way opened with O_NOFOLLOW.
int descend_beneath(int rootfd, const char *rel, int flags) {
    // A duplicate, so that replacing `dir` during the walk closes only this walk's descriptors,
    // never the caller's root.
    UniqueFd dir(fcntl(rootfd, F_DUPFD_CLOEXEC, 0));
    if (!dir.valid()) return -1;
    std::string path(rel);
    size_t start = 0;
    while (true) {
        while (start < path.size() && path[start] == '/') start++;
        size_t end = path.find('/', start);
        std::string name = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        size_t next = end == std::string::npos ? path.size() : end;
        while (next < path.size() && path[next] == '/') next++;
        bool last = next >= path.size();
        // Every ".." is refused with EXDEV, the error openat2 gives for an escape, even one that
        // would stay inside.
        if (name == "..") {
            errno = EXDEV;
            return -1;
        }
        if (name.empty() || name == ".") {
            if (last) return openat(dir.get(), ".", flags);
            start = next;
            continue;
        }
        if (last) return openat(dir.get(), name.c_str(), flags);
        // With O_DIRECTORY a symbolic link is refused (ENOTDIR), not followed.
        UniqueFd sub(openat(dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub.valid()) return -1;
        dir = std::move(sub);
        start = next;
    }
}

}  // namespace

void set_openat2_use(bool use) { have_openat2 = use ? -1 : 0; }

int open_tree_root(const char *path) {
    return open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

int open_beneath(int rootfd, const char *rel, int flags) {
    while (*rel == '/') rel++;
    if (*rel == '\0') rel = ".";
    flags |= O_CLOEXEC | O_NOFOLLOW;
    // Only ENOSYS marks openat2 as missing (0) and falls back to the walk; any other error is the
    // real result, returned as it is.
    if (have_openat2 != 0) {
        int fd = openat2_beneath(rootfd, rel, flags);
        if (fd >= 0 || errno != ENOSYS) {
            have_openat2 = 1;
            return fd;
        }
        have_openat2 = 0;
    }
    return descend_beneath(rootfd, rel, flags);
}

int open_regular_at(int dirfd, const char *name, struct stat *st) {
    int fd = open_regular_file(dirfd, name, O_RDONLY | O_NOFOLLOW, 0, st);
    return fd >= 0 ? fd : -1;
}

int open_regular_beneath(int rootfd, const char *rel, struct stat *st) {
    while (*rel == '/') rel++;
    const char *slash = strrchr(rel, '/');
    const char *name = slash == nullptr ? rel : slash + 1;
    // For "a/b/c" the parent "a/b" is opened with O_PATH and "c" read from it; for "c" the empty
    // parent name becomes the root. A trailing slash leaves an empty name: EINVAL.
    if (*name == '\0' || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
        errno = EINVAL;
        return -1;
    }
    std::string dir = slash == nullptr ? std::string() : std::string(rel, static_cast<size_t>(slash - rel));
    UniqueFd parent(open_beneath(rootfd, dir.c_str(), O_PATH | O_DIRECTORY));
    if (!parent.valid()) return -1;
    return open_regular_at(parent.get(), name, st);
}

int open_dir_beneath(int basefd, const char *rel) {
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    // Opening "." gives a descriptor of its own; this walk never uses openat2 and returns an
    // O_RDONLY descriptor fdopendir can read.
    UniqueFd dir(openat(basefd, ".", kFlags));
    if (!dir.valid()) return -1;
    const char *p = rel;
    while (*p != '\0') {
        const char *end = strchrnul(p, '/');
        std::string name(p, static_cast<size_t>(end - p));
        p = *end == '/' ? end + 1 : end;
        if (name.empty() || name == ".") continue;
        if (name == "..") {
            errno = EXDEV;
            return -1;
        }
        // O_NOFOLLOW with O_DIRECTORY refuses a symbolic link instead of
        // following it.
        UniqueFd sub(openat(dir.get(), name.c_str(), kFlags));
        if (!sub.valid()) return -1;
        dir = std::move(sub);
    }
    return dir.release();
}

int open_parent_beneath(int rootfd, const std::string &rel, std::string *name) {
    // For "x/y//" the last non-slash is "y", so the parent is "x" and the name "y"; empty or
    // all-slash input is EINVAL. *name is written only on success.
    size_t end = rel.find_last_not_of('/');
    if (end == std::string::npos) {
        errno = EINVAL;
        return -1;
    }
    size_t slash = rel.rfind('/', end);
    size_t start = slash == std::string::npos ? 0 : slash + 1;
    std::string last = rel.substr(start, end + 1 - start);
    if (last == "." || last == "..") {
        errno = EINVAL;
        return -1;
    }
    int fd = open_dir_beneath(rootfd, slash == std::string::npos ? std::string() : rel.substr(0, slash));
    if (fd >= 0) *name = last;
    return fd;
}

int relative_below(const std::string &root, const std::string &path, std::string *rel) {
    // The root must be followed by '/' or the end: with root "/a", "/a/b" gives "b", "/a" an empty
    // rest, and "/ab" -1.
    if (path.compare(0, root.size(), root) != 0) return -1;
    if (path.size() == root.size()) {
        rel->clear();
        return 0;
    }
    if (path[root.size()] != '/') return -1;
    *rel = path.substr(root.size() + 1);
    return 0;
}

// Takes ownership of fd: closed here if fdopendir fails, otherwise by closedir.
DirStream::DirStream(int fd) : dir_(fd >= 0 ? fdopendir(fd) : nullptr) {
    if (dir_ == nullptr && fd >= 0) close(fd);
}

DirStream::~DirStream() {
    if (dir_ != nullptr) closedir(dir_);
}

int DirStream::fd() const { return dir_ != nullptr ? dirfd(dir_) : -1; }

struct dirent *DirStream::next() {
    while (true) {
        // Cleared so that, after nullptr, a caller can tell the end of the directory (errno 0)
        // from a read error.
        errno = 0;
        struct dirent *entry = readdir(dir_);
        if (entry == nullptr) return nullptr;
        const char *n = entry->d_name;
        if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
        return entry;
    }
}
