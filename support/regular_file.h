// Opening files that must be regular files, in places where something else
// may stand instead: a FIFO, a device, a socket or a directory where a
// configuration file, a spool task, a lock file or a directory index is
// expected.
//
// An open through these functions never blocks (a FIFO without a writer or
// a device cannot hold the caller) and opens nothing but a regular file: the
// entry is examined first and anything else is refused without opening it;
// an entry swapped between the examination and the open is opened without
// blocking and refused after.  A final symbolic link is followed only when
// the caller does not ask for O_NOFOLLOW.
#ifndef KQ_SUPPORT_REGULAR_FILE_H_
#define KQ_SUPPORT_REGULAR_FILE_H_

#include <sys/stat.h>

#include <cstdio>

// Result of open_regular_file when something other than a regular file
// stands at the path.
inline constexpr int kNotRegularFile = -2;

// Opens `path` (relative to the directory `dirfd`, or AT_FDCWD) with
// `flags`: the access mode and O_APPEND, O_CREAT (a missing file is created
// with `mode`), O_EXCL, O_TRUNC (applied only once the file is known to be
// regular) and O_NOFOLLOW (a symbolic link as last component is refused)
// are honoured; O_NONBLOCK is used for the open only, and O_NOCTTY and
// O_CLOEXEC are added.  The status of the open file goes to *st when st is
// not null.
// Returns the descriptor, owned by the caller; -1 with errno set when the
// file cannot be opened; kNotRegularFile when something other than a
// regular file stands there (errno ELOOP for a symbolic link refused by
// O_NOFOLLOW, EINVAL for anything else).
int open_regular_file(int dirfd, const char *path, int flags, mode_t mode = 0,
                      struct stat *st = nullptr);

// open_regular_file as a stdio stream (fdopen mode "r", "w", "a" or "r+"
// by the access mode and O_APPEND of `flags`), owned by the caller.  Null
// with errno set when the file cannot be opened, and with *not_regular set
// (when not null) when something other than a regular file stands there.
// A stream that cannot be allocated ends the process (support/alloc.h).
FILE *open_regular_stream(int dirfd, const char *path, int flags, mode_t mode = 0,
                          bool *not_regular = nullptr);

// Opens the configuration file `path` (a host file: links are followed)
// for reading.  Something other than a regular file is reported at level 0
// ("%s is not a regular file.") and refused; running out of memory ends
// the process.  Null with errno set on failure.
FILE *open_config_file(const char *path);

#endif  // KQ_SUPPORT_REGULAR_FILE_H_
