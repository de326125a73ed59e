/*
 * Finds, for a directory descriptor, the simulated container it lies in and its path below that
 * container's root, and opens paths below a root that are too long for one call. The container is
 * found by comparing statx mount ids. The path is read from /proc/self/fd, and when that link is
 * too long it is built by climbing ".." and looking up each directory's name in its parent. Long
 * opens go through sim_open_in_root one piece at a time. The functions keep no state; only the
 * descriptor from the final open of sim_open_in_root_long is handed to the caller.
 */
#include "sim/fs/deep_path.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/fs/entry.h"
#include "support/fd.h"

namespace kqsim::fs {

namespace {

// The mount of `path` relative to `dirfd` ("" for `dirfd` itself).
int mount_of(int dirfd, const char *path, uint64_t *id) {
    struct statx stx;
    // An empty path stands for dirfd itself, which statx accepts only with AT_EMPTY_PATH.
    int flags = path[0] == '\0' ? AT_EMPTY_PATH : 0;
    if (statx(dirfd, path, flags, STATX_MNT_ID, &stx) != 0) return -1;
    // Without a mount id in the reply, mounts cannot be compared, so the call fails with ENOTSUP
    // instead of returning a garbage id.
    if ((stx.stx_mask & STATX_MNT_ID) == 0) {
        errno = ENOTSUP;
        return -1;
    }
    *id = stx.stx_mnt_id;
    return 0;
}

// The inode number alone can repeat across devices; together with the device it names one file.
bool same_file(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

struct CloseDir {
    void operator()(DIR *dir) const { closedir(dir); }
};

// The name under which the directory `parent` holds the directory `st`.
int name_in_parent(int parent, const struct stat &st, std::string *name) {
    // "." is reopened so that fdopendir gets a descriptor of its own; closedir then closes that
    // descriptor and not `parent`.
    int fd = openat(parent, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    std::unique_ptr<DIR, CloseDir> dir(fdopendir(fd));
    if (dir == nullptr) {
        close(fd);
        return -1;
    }
    while (true) {
        // errno is cleared before each readdir so that the end of the directory (null with errno
        // 0) can be told from a read error (null with errno set).
        errno = 0;
        struct dirent *entry = readdir(dir.get());
        if (entry == nullptr) break;
        // d_ino only narrows the candidates; fstatat without following links then confirms a
        // directory with the same device and inode.
        if (entry->d_ino != st.st_ino) continue;
        struct stat found;
        if (fstatat(parent, entry->d_name, &found, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISDIR(found.st_mode) && same_file(found, st)) {
            *name = entry->d_name;
            return 0;
        }
    }
    if (errno == 0) errno = ENOENT;  // moved away meanwhile
    return -1;
}

// The path of `dirfd` below the root of `c`, from the names of the
// directories on the way up.
int climb_to_root(int dirfd, const SimContainer &c, std::string *rel) {
    struct stat root;
    if (stat(c.ve_root.c_str(), &root) != 0) return -1;
    // dirfd is reopened so that replacing `current` with its parent never closes the caller's
    // descriptor.
    UniqueFd current(openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!current.valid()) return -1;
    std::vector<std::string> names;
    while (true) {
        struct stat st;
        if (fstat(current.get(), &st) != 0) return -1;
        if (same_file(st, root)) break;
        UniqueFd parent(openat(current.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat parent_st;
        if (!parent.valid() || fstat(parent.get(), &parent_st) != 0) return -1;
        // The ".." of the top directory is the directory itself, so reaching it without meeting
        // the root means dirfd is not below the root.
        if (same_file(parent_st, st)) {  // the top, and no root on the way
            errno = EXDEV;
            return -1;
        }
        std::string name;
        if (name_in_parent(parent.get(), st, &name) != 0) return -1;
        names.push_back(name);
        // The names are gathered from the leaf upwards and reversed below: for root/a/b, names
        // holds {"b", "a"} and rel becomes "a/b".
        current = std::move(parent);
    }
    rel->clear();
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        if (!rel->empty()) *rel += "/";
        *rel += *it;
    }
    return 0;
}

}  // namespace

// The first container, in list order, whose VE_ROOT shares dirfd's mount id wins; a container
// whose root cannot be queried is skipped.
const SimContainer *sim_container_of_dir(const std::vector<SimContainer> &containers, int dirfd) {
    uint64_t mount;
    if (mount_of(dirfd, "", &mount) != 0) return nullptr;
    for (const SimContainer &c : containers) {
        uint64_t root_mount;
        if (mount_of(AT_FDCWD, c.ve_root.c_str(), &root_mount) == 0 && root_mount == mount) {
            return &c;
        }
    }
    return nullptr;
}

int sim_rel_of_dir(int dirfd, const SimContainer &c, std::string *rel) {
    // readlink does not terminate its result, so n is the length. An n equal to the buffer size
    // may be a truncated path and is handled like ENAMETOOLONG, by climbing; any other failure
    // returns -1.
    std::string link = "/proc/self/fd/" + std::to_string(dirfd);
    char buffer[PATH_MAX];
    ssize_t n = readlink(link.c_str(), buffer, sizeof buffer);
    if (n < 0 || n == static_cast<ssize_t>(sizeof buffer)) {
        if (n < 0 && errno != ENAMETOOLONG) return -1;
        return climb_to_root(dirfd, c, rel);
    }
    std::string path(buffer, static_cast<size_t>(n));
    const std::string &root = c.ve_root_real;
    // The root must match up to a "/" boundary: a root "/r/1" does not claim "/r/10/x". An empty
    // root matches nothing.
    if (root.empty() || path.compare(0, root.size(), root) != 0 ||
        (path.size() > root.size() && path[root.size()] != '/')) {
        errno = EXDEV;
        return -1;
    }
    *rel = path.size() > root.size() ? path.substr(root.size() + 1) : "";
    return 0;
}

int sim_open_in_root_long(int rootfd, const std::string &rel, int flags, mode_t mode) {
    UniqueFd dir;
    int base = rootfd;
    size_t start = 0;
    // Example with PATH_MAX 4096 and a 5000-byte rel: cut is the last "/" at or before byte 4095,
    // that piece is opened as a directory, and the remaining 5000-cut-1 bytes fit in one call.
    while (rel.size() - start >= PATH_MAX) {
        // The longest piece that ends at a "/" and fits.
        size_t cut = rel.rfind('/', start + PATH_MAX - 1);
        // A cut at or before start would give an empty piece: no "/" within the window means a
        // single name as long as a whole path.
        if (cut == std::string::npos || cut <= start) {
            errno = ENAMETOOLONG;  // a single name longer than any path
            return -1;
        }
        UniqueFd next(sim_open_in_root(base, rel.substr(start, cut - start),
                                       O_PATH | O_DIRECTORY | O_CLOEXEC, 0));
        if (!next.valid()) return -1;
        // Moving `next` into `dir` closes the previous intermediate directory, so at most one of
        // them stays open; rootfd itself is never closed here.
        dir = std::move(next);
        base = dir.get();
        start = cut + 1;
    }
    return sim_open_in_root(base, rel.substr(start), flags, mode);
}

}  // namespace kqsim::fs
