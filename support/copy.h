// Copying a file's content through memory-mapped windows.
//
// Neither owner, mode nor times are carried over.  A failed copy leaves the
// destination as far as it got.  Both ends are opened without following a
// symbolic link in their last component, so a link planted at either path
// makes the open fail instead of reaching a file elsewhere.
#ifndef KQ_SUPPORT_COPY_H_
#define KQ_SUPPORT_COPY_H_

#include <sys/types.h>

// Copies the first `length` bytes of `source` to `destination`, which is
// created with mode 0644 (as modified by the umask) when missing and set to
// exactly `length` bytes (a length of 0 or less copies nothing).
// Returns:
//    0  copied
//   -1  a file cannot be opened     level 1 "Copy open(fd1): %s" /
//                                    "Copy open(fd2): %s"
//   -2  a window cannot be mapped,  level 1 "%s: %s" (path, error text)
//       also when the source is shorter than `length`
//   -3  the destination cannot be sized  level 1 "Copy ftruncate(fd2): %s"
//       (also when its blocks cannot be reserved: no space, quota)
int copyFile(const char *source, const char *destination, off_t length);

// copyFile with the source already open as `fd` (readable).  The messages
// are "CopyOnline open(fd2): %s" for the destination and "original file: %s"
// for a source window.  On failure `fd` is closed; on success it stays open
// and remains the caller's.
int copyOnline(int fd, const char *destination, off_t length);

#endif  // KQ_SUPPORT_COPY_H_
