/*
 * Resolves paths below an open root directory one component at a time with openat and O_NOFOLLOW,
 * so the walk never leaves the root through a symbolic link or "..". open_parent_beneath splits
 * off the last component and opens its parent with open_dir_beneath; relative_below turns an
 * absolute path under the root into the relative form both take.
 */
#include "uncache/beneath.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "support/fd.h"

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

}  // namespace

int open_dir_beneath(int root_fd, const std::string &rel) {
    // Reopening "." gives a descriptor the caller owns even when rel is empty, and leaves root_fd
    // open.
    UniqueFd dir(openat(root_fd, ".", kDirFlags));
    if (!dir.valid()) return -1;
    size_t start = 0;
    while (start < rel.size()) {
        size_t end = rel.find('/', start);
        if (end == std::string::npos) end = rel.size();
        std::string component = rel.substr(start, end - start);
        start = end + 1;
        // Empty and "." components are skipped: "a//./b" opens a, then b.
        if (component.empty() || component == ".") continue;
        if (component == "..") {
            errno = EXDEV;
            return -1;
        }
        int next = openat(dir.get(), component.c_str(), kDirFlags);
        if (next < 0) return -1;
        // reset closes the directory just left.
        dir.reset(next);
    }
    return dir.release();
}

int open_parent_beneath(int root_fd, const std::string &rel, std::string *name) {
    // Trailing slashes are ignored: for "a/b/", end points at "b", the parent opened is "a" and
    // *name becomes "b".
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
    int fd = open_dir_beneath(root_fd,
                              slash == std::string::npos ? std::string() : rel.substr(0, slash));
    if (fd >= 0) *name = last;
    return fd;
}

int relative_below(const std::string &root, const std::string &path, std::string *rel) {
    if (path.compare(0, root.size(), root) != 0) return -1;
    if (path.size() == root.size()) {
        rel->clear();
        return 0;
    }
    // The "/" check rejects a path that merely shares the prefix, such as "/x/rootz" against
    // "/x/root".
    if (path[root.size()] != '/') return -1;
    *rel = path.substr(root.size() + 1);
    return 0;
}
