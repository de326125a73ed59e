/*
 * Maps windows of a file only after fstat shows that the file covers them, and computes window
 * lengths for walking content of a known length.
 */
#include "support/mmap_window.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>

size_t mapWindowLength(off_t offset, off_t length) {
    // At offset kMapWindowSize in content of kMapWindowSize + 10 bytes, rest is 10.
    off_t rest = length - offset;
    return rest < static_cast<off_t>(kMapWindowSize) ? static_cast<size_t>(rest) : kMapWindowSize;
}

int MappedWindow::map(int fd, off_t offset, size_t length, bool writable) {
    // Any earlier window is dropped first, so after a failure no window remains.
    unmap();
    struct stat st;
    if (fstat(fd, &st) != 0) return -1;
    // The cast is reached only once st_size >= offset holds, so the difference is never negative.
    if (offset < 0 || st.st_size < offset || static_cast<size_t>(st.st_size - offset) < length) {
        errno = ENODATA;
        return -1;
    }
    int prot = writable ? PROT_READ | PROT_WRITE : PROT_READ;
    int flags = writable ? MAP_SHARED : MAP_PRIVATE;
    void *addr = mmap(nullptr, length, prot, flags, fd, offset);
    if (addr == MAP_FAILED) return -1;
    addr_ = addr;
    length_ = length;
    return 0;
}

void MappedWindow::unmap() {
    if (addr_ != nullptr) munmap(addr_, length_);
    addr_ = nullptr;
    length_ = 0;
}
