// MappedWindow: sole owner of one memory mapping of a window of a file.
//
// File contents are read, digested, copied and compared through windows of
// at most kMapWindowSize bytes, never with read(2) or write(2).  A window
// is mapped only when the file (by fstat) covers it completely: touching a
// mapped page beyond the end of a file would kill the process with SIGBUS,
// so a file that is shorter than its caller believes is a mapping failure
// (errno ENODATA) instead.  The check narrows but cannot close the window
// in which another process truncates the file while it is mapped.
#ifndef KQ_SUPPORT_MMAP_WINDOW_H_
#define KQ_SUPPORT_MMAP_WINDOW_H_

#include <sys/types.h>

#include <cstddef>

// Largest window mapped at a time: 1 MiB.
constexpr size_t kMapWindowSize = 1048576;

// Length of the window at `offset` of a content of `length` bytes: at most
// kMapWindowSize.  REQUIRES: 0 <= offset < length.
size_t mapWindowLength(off_t offset, off_t length);

class MappedWindow {
 public:
    MappedWindow() = default;
    ~MappedWindow() { unmap(); }
    MappedWindow(const MappedWindow &) = delete;
    MappedWindow &operator=(const MappedWindow &) = delete;

    // Unmaps any previous window, then maps `length` bytes of `fd` from
    // `offset`: read-only and private, or with `writable` read-write and
    // shared (fd must then be open for reading and writing).  Returns 0, or
    // -1 with errno set (ENODATA when the file does not cover the window).
    // REQUIRES: length > 0; offset a multiple of the page size.
    int map(int fd, off_t offset, size_t length, bool writable);

    // Removes the mapping, if any.
    void unmap();

    const unsigned char *data() const { return static_cast<const unsigned char *>(addr_); }
    unsigned char *mutableData() { return static_cast<unsigned char *>(addr_); }
    size_t size() const { return length_; }

 private:
    void *addr_ = nullptr;
    size_t length_ = 0;
};

#endif  // KQ_SUPPORT_MMAP_WINDOW_H_
