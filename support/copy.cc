#include "support/copy.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/fd.h"
#include "support/message.h"
#include "support/mmap_window.h"

namespace {

constexpr int kOpenFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// Sizes `destination` (open as `out`) and copies the windows of `in` into
// it.  `source_name` is the text shown for a source window that cannot be
// mapped.
int copyWindows(int in, int out, const char *source_name, const char *destination,
                off_t length) {
    if (ftruncate(out, length) != 0) {
        tool_message(1, "Copy ftruncate(fd2): %s", strerror(errno));
        return -3;
    }
    // Reserve the blocks now: a store into a shared mapping of a hole that
    // the file system cannot fill (no space, quota) would raise SIGBUS.
    if (length > 0 && fallocate(out, 0, 0, length) != 0 && errno != EOPNOTSUPP &&
        errno != ENOSYS) {
        tool_message(1, "Copy ftruncate(fd2): %s", strerror(errno));
        return -3;
    }
    MappedWindow from, to;
    for (off_t offset = 0; offset < length; offset += kMapWindowSize) {
        size_t size = mapWindowLength(offset, length);
        if (from.map(in, offset, size, false) != 0) {
            tool_message(1, "%s: %s", source_name, strerror(errno));
            return -2;
        }
        if (to.map(out, offset, size, true) != 0) {
            tool_message(1, "%s: %s", destination, strerror(errno));
            return -2;
        }
        memcpy(to.mutableData(), from.data(), size);
        to.unmap();
        from.unmap();
    }
    return 0;
}

}  // namespace

int copyFile(const char *source, const char *destination, off_t length) {
    UniqueFd in(open(source, O_RDONLY | kOpenFlags));
    if (!in.valid()) {
        tool_message(1, "Copy open(fd1): %s", strerror(errno));
        return -1;
    }
    UniqueFd out(open(destination, O_RDWR | O_CREAT | kOpenFlags, 0644));
    if (!out.valid()) {
        tool_message(1, "Copy open(fd2): %s", strerror(errno));
        return -1;
    }
    return copyWindows(in.get(), out.get(), source, destination, length);
}

int copyOnline(int fd, const char *destination, off_t length) {
    UniqueFd out(open(destination, O_RDWR | O_CREAT | kOpenFlags, 0644));
    if (!out.valid()) {
        tool_message(1, "CopyOnline open(fd2): %s", strerror(errno));
        close(fd);
        return -1;
    }
    int rc = copyWindows(fd, out.get(), "original file", destination, length);
    if (rc != 0) close(fd);
    return rc;
}
