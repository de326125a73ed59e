#include "src/wrappers.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "src/path.h"

static_assert(FS_IOC_GETFLAGS == 0x80086601, "FS_IOC_GETFLAGS");
static_assert(FS_IOC_SETFLAGS == 0x40086602, "FS_IOC_SETFLAGS");

namespace {

// Opens `path` for the attribute requests: read-only, without blocking on a
// FIFO, never following a final symbolic link.
int open_for_flags(const char *path) {
    return open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
}

// Closes `fd`; on failure of the request before it, errno stays the
// request's.
int close_after(int fd, int result) {
    int saved = errno;
    int closed = close(fd);
    if (result != 0) {
        errno = saved;
        return -1;
    }
    return closed == 0 ? 0 : -1;
}

// Directory part and last component of `path`, as dirname(3) and
// basename(3) give them.  The parts are built as new strings rather than
// assigned into the caller's: g++ 12 at -O3 sees a false overlap in an
// assignment of a literal to a string it cannot prove distinct.
struct PathParts {
    std::string dir;
    std::string name;
};

PathParts split_path(const std::string &path) {
    size_t end = path.size();
    while (end > 1 && path[end - 1] == '/') end--;
    size_t slash = path.rfind('/', end == 0 ? 0 : end - 1);
    if (slash == std::string::npos) return PathParts{".", path.substr(0, end)};
    std::string name = path.substr(slash + 1, end - slash - 1);
    if (name.empty()) return PathParts{"/", "/"};  // the path is made of slashes only
    size_t dir_end = slash;
    while (dir_end > 0 && path[dir_end - 1] == '/') dir_end--;
    return PathParts{dir_end == 0 ? std::string("/") : path.substr(0, dir_end), std::move(name)};
}

// Result for a failed close of the parent directory: -2 for a file, -1 for
// a directory.
int create_magic(const char *path, const char *reference, mode_t mode, bool directory,
                 int close_failure) {
    if (path == nullptr || reference == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (strlen(path) >= KQFS_PATH_MAX) {
        errno = ENAMETOOLONG;
        return -1;
    }
    PathParts parts = split_path(path);
    int fd = open(parts.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    VefsMfileRecord record = make_mfile_record(parts.name.c_str(), reference, mode, directory);
    int result = vefs_create_mfile(fd, &record);
    int saved = errno;
    if (close(fd) != 0 && result == 0) return close_failure;
    if (result != 0) {
        errno = saved;
        return -1;
    }
    return 0;
}

}  // namespace

int lchmod(const char *path, mode_t mode) noexcept { return platform_lchmod(path, mode); }

int lutime(const char *path, const struct utimbuf *times) { return platform_lutime(path, times); }

int set_fs_flags(const char *path, long flags) {
    int fd = open_for_flags(path);
    if (fd < 0) return -1;
    int value = static_cast<int>(flags);
    return close_after(fd, ioctl(fd, FS_IOC_SETFLAGS, &value));
}

int get_fs_flags(const char *path, long *flags) {
    int fd = open_for_flags(path);
    if (fd < 0) return -1;
    int value = 0;
    if (close_after(fd, ioctl(fd, FS_IOC_GETFLAGS, &value)) != 0) return -1;
    *flags = value;
    return 0;
}

int has_fs_flags(const char *path) {
    long flags = 0;
    if (get_fs_flags(path, &flags) != 0) return -1;
    return flags != 0 ? 1 : 0;
}

int copy_fs_flags(const char *source, const char *destination) {
    struct stat st;
    if (lstat(source, &st) != 0) return -1;
    // Symbolic links carry no attribute flags; devices, FIFOs and sockets
    // are never opened for them.
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return 0;
    long flags = 0;
    if (get_fs_flags(source, &flags) != 0) return -1;
    if (flags == 0) return 0;
    return set_fs_flags(destination, flags);
}

int restore_attributes(const char *path, const struct stat *status) {
    if (lchown(path, status->st_uid, status->st_gid) != 0) return -1;
    mode_t bits = status->st_mode & 07777;
    if (S_ISLNK(status->st_mode)) {
        if (lchmod(path, bits) != 0) return -1;
        struct utimbuf times = {status->st_atime, status->st_mtime};
        return lutime(path, &times) == 0 ? 0 : -1;
    }
    if (fchmodat(AT_FDCWD, path, bits, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    struct timespec times[2] = {{status->st_atime, 0}, {status->st_mtime, 0}};
    return utimensat(AT_FDCWD, path, times, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -1;
}

VefsMfileRecord make_mfile_record(const char *name, const char *reference, mode_t mode,
                                  bool directory) {
    VefsMfileRecord record;
    memset(&record, 0, sizeof record);
    record.name = name;
    record.reference = reference;
    record.mode = (directory ? 0x4000u : 0x8000u) | (mode & 0xFFFu);
    return record;
}

int create_mfile(const char *path, const char *reference, mode_t mode) {
    return create_magic(path, reference, mode, false, -2);
}

int create_mdir(const char *path, const char *reference, mode_t mode) {
    return create_magic(path, reference, mode, true, -1);
}
