/*
 * Creates, names and fills the temporary files of a restore, always relative to an open directory
 * descriptor. open_unnamed_in makes an O_TMPFILE file, unless the process-wide switch set through
 * set_unnamed_temp_use turns that off. name_unnamed then gives it a name, and copy_content fills
 * it by reserving space before copying through paired mapped windows. temp_name_fits checks a
 * prefix against the directory's name limit.
 */
#include "uncache/temp_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "support/mmap_window.h"

namespace {

bool unnamed_temp_use = true;

}  // namespace

bool temp_name_fits(int dirfd, const std::string &prefix) {
    long name_max = fpathconf(dirfd, _PC_NAME_MAX);
    // fpathconf returns -1 when there is no limit or on error; NAME_MAX is the fallback.
    if (name_max <= 0) name_max = NAME_MAX;
    return prefix.size() + kTempSuffixLength <= static_cast<size_t>(name_max);
}

void set_unnamed_temp_use(bool use) { unnamed_temp_use = use; }

int open_unnamed_in(int dirfd) {
    if (!unnamed_temp_use) {
        errno = EOPNOTSUPP;
        return -1;
    }
    int fd = openat(dirfd, ".", O_RDWR | O_TMPFILE | O_CLOEXEC, 0600);
    // Kernels and file systems without unnamed files say so in several ways.
    if (fd < 0 && (errno == EISDIR || errno == EINVAL)) errno = EOPNOTSUPP;
    return fd;
}

int name_unnamed(int fd, int dirfd, const std::string &name) {
    if (linkat(fd, "", dirfd, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
    // Without the capability that AT_EMPTY_PATH needs, the call fails with ENOENT or EPERM, and
    // only then is the /proc path tried. Other errors, such as EEXIST, are returned as they are.
    if (errno != ENOENT && errno != EPERM) return -1;
    // Without the capability that AT_EMPTY_PATH asks for: through /proc.
    char proc[64];
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    return linkat(AT_FDCWD, proc, dirfd, name.c_str(), AT_SYMLINK_FOLLOW);
}

int copy_content(int source_fd, int out_fd, off_t length) {
    // A zero or negative length maps nothing and leaves the output empty.
    if (length <= 0) return ftruncate(out_fd, 0);
    int err = posix_fallocate(out_fd, 0, length);
    // Where reservation is not supported, ftruncate only sets the size, so a full disk can still
    // show up during the copy.
    if (err == EOPNOTSUPP || err == EINVAL) {
        if (ftruncate(out_fd, length) != 0) return -1;
    } else if (err != 0) {
        errno = err;
        return -1;
    }
    MappedWindow from, to;
    // Each pass maps the same range of source and output, copies it, then unmaps both, so only one
    // window of each is mapped at a time.
    for (off_t offset = 0; offset < length; offset += static_cast<off_t>(kMapWindowSize)) {
        size_t size = mapWindowLength(offset, length);
        if (from.map(source_fd, offset, size, false) != 0 ||
            to.map(out_fd, offset, size, true) != 0)
            return -1;
        memcpy(to.mutableData(), from.data(), size);
        to.unmap();
        from.unmap();
    }
    return 0;
}
