/*
 * Opens a path only when it is a regular file. The entry is examined with fstatat and then opened
 * with O_NONBLOCK, so a FIFO or device cannot block. The open file is checked again with fstat and
 * compared by device and inode, and only then made blocking and truncated. open_regular_stream
 * wraps the descriptor in a stdio stream, and open_config_file also reports a refusal.
 */
#include "support/regular_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "support/alloc.h"
#include "support/fd.h"
#include "support/message.h"

namespace {

// A regular file swapped for another between examination and open is
// examined and opened again, this many times in all.
constexpr int kOpenAttempts = 3;

bool same_file(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

int refuse(int err) {
    errno = err;
    return kNotRegularFile;
}

const char *stream_mode(int flags) {
    switch (flags & O_ACCMODE) {
        case O_WRONLY:
            return (flags & O_APPEND) != 0 ? "a" : "w";
        case O_RDWR:
            return (flags & O_APPEND) != 0 ? "a+" : "r+";
        default:
            return "r";
    }
}

}  // namespace

int open_regular_file(int dirfd, const char *path, int flags, mode_t mode, struct stat *st) {
    const bool follow = (flags & O_NOFOLLOW) == 0;
    const bool truncate = (flags & O_TRUNC) != 0;
    // O_TRUNC is left out of the open and applied later by ftruncate, only for a writable open of
    // a file known to be regular, so a refused entry is never truncated.
    const int open_flags = (flags & ~O_TRUNC) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    for (int attempt = 0; attempt < kOpenAttempts; attempt++) {
        struct stat seen;
        bool examined = fstatat(dirfd, path, &seen, follow ? 0 : AT_SYMLINK_NOFOLLOW) == 0;
        // A missing entry goes on only with O_CREAT, leaving examined false, so no identity check
        // follows. Any other fstatat failure returns -1 with fstatat's errno.
        if (!examined && (errno != ENOENT || (flags & O_CREAT) == 0)) return -1;
        if (examined && S_ISLNK(seen.st_mode)) return refuse(ELOOP);
        if (examined && !S_ISREG(seen.st_mode)) return refuse(EINVAL);

        UniqueFd fd(openat(dirfd, path, open_flags, mode));
        if (!fd.valid()) return -1;
        struct stat opened;
        if (fstat(fd.get(), &opened) != 0) return -1;
        if (!S_ISREG(opened.st_mode)) return refuse(EINVAL);
        // A different device or inode means the entry was swapped after fstatat. The descriptor
        // closes as fd leaves scope, and the loop examines the entry again.
        if (examined && !same_file(seen, opened)) continue;

        int status = fcntl(fd.get(), F_GETFL);
        if (status < 0 || fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) return -1;
        if (truncate && (flags & O_ACCMODE) != O_RDONLY && ftruncate(fd.get(), 0) != 0) return -1;
        // st holds the status taken before ftruncate, so with O_TRUNC its size is the size before
        // truncation.
        if (st != nullptr) *st = opened;
        return fd.release();
    }
    errno = EAGAIN;
    return -1;
}

FILE *open_regular_stream(int dirfd, const char *path, int flags, mode_t mode, bool *not_regular) {
    if (not_regular != nullptr) *not_regular = false;
    int fd = open_regular_file(dirfd, path, flags, mode);
    if (fd < 0) {
        if (fd == kNotRegularFile && not_regular != nullptr) *not_regular = true;
        return nullptr;
    }
    FILE *stream = fdopen(fd, stream_mode(flags));
    if (stream == nullptr) {
        // errno is saved because close may change it; it is restored for the caller afterwards.
        int err = errno;
        close(fd);
        exit_if_out_of_memory(err);
        errno = err;
    }
    return stream;
}

FILE *open_config_file(const char *path) {
    bool not_regular = false;
    FILE *stream = open_regular_stream(AT_FDCWD, path, O_RDONLY, 0, &not_regular);
    if (not_regular) {
        int err = errno;
        tool_message(0, "%s is not a regular file.", path);
        errno = err;
    }
    return stream;
}
