// Kernel and system-call wrappers of the file-system library: mode and times
// of a symbolic link itself, file-system attribute flags, restoring an
// entry's owner, mode and times, and magic files and directories of the
// container file system.
//
// Every wrapper returns 0 on success and -1 (or -2 where stated) on failure
// with errno left as the failing call set it; none prints anything.  The
// container platform's requests go through platform/platform.h.
#ifndef KQ_SRC_WRAPPERS_H_
#define KQ_SRC_WRAPPERS_H_

#include <sys/stat.h>
#include <sys/types.h>
#include <utime.h>

#include "platform/platform.h"
#include "src/diag.h"

extern "C" {

// Mode of `path` itself, a symbolic link included (platform system call 509).
// Exported by name; takes precedence over the C library's lchmod.
KQFS_EXPORT int lchmod(const char *path, mode_t mode) noexcept;

}  // extern "C"

// Access and modification times of `path` itself, a symbolic link included
// (platform system call 510).
int lutime(const char *path, const struct utimbuf *times);

// Sets the file-system attribute flags (FS_IOC_SETFLAGS) of `path`.  A final
// symbolic link is not followed (the call fails with ELOOP).
int set_fs_flags(const char *path, long flags);

// Reads the attribute flags of `path` (a final symbolic link is not
// followed) into *flags, sign-extended from their 32 bits.
int get_fs_flags(const char *path, long *flags);

// 1 when `path` has any attribute flag, 0 when none, -1 when they can't be
// read.
int has_fs_flags(const char *path);

// Copies the attribute flags of `source` to `destination`.  Returns 0 without
// any request when the source (not following links) is anything but a
// regular file or a directory, or has no flags; -1 when its status or flags
// can't be read; otherwise the result of setting them on the destination.
int copy_fs_flags(const char *source, const char *destination);

// Gives `path` the owner and group, the mode bits (mode & 07777) and the
// access and modification times of `status`.  When `status` is a symbolic
// link, the link itself is changed (lchmod, lutime); otherwise the entry at
// `path` is changed without following a symbolic link there.  Stops at the
// first failure: -1.
int restore_attributes(const char *path, const struct stat *status);

// Creates the magic file `path` standing for `reference` ("////..."), with
// the permission bits of `mode`, through VEFS_CREATE_MFILE on its parent
// directory.  0 on success; -1 when the path does not fit KQFS_PATH_MAX bytes
// (ENAMETOOLONG), the parent can't be opened or the request fails; -2 when
// closing the directory fails.
int create_mfile(const char *path, const char *reference, mode_t mode);

// The same for a magic directory; -1 for every failure, closing included.
int create_mdir(const char *path, const char *reference, mode_t mode);

// The creation record of VEFS_CREATE_MFILE: `name` and `reference` (not
// copied), type bits 0x4000 when `directory` is true, else 0x8000, OR-ed with
// mode & 0xFFF.
VefsMfileRecord make_mfile_record(const char *name, const char *reference, mode_t mode,
                                  bool directory);

#endif  // KQ_SRC_WRAPPERS_H_
