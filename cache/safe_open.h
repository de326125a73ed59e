// Opening entries of a container's tree without ever following a link that
// the container controls.
//
// A container's root user can replace any entry of its private area by a
// symbolic link at any moment, also while a walk is under way.  Everything
// below a tree's root is therefore reached from an open descriptor of the
// root, component by component, refusing every symbolic link and every
// ".." (openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS where the kernel
// has it, otherwise a descent with O_NOFOLLOW on each component).  The path
// of the root itself belongs to the host and is opened as it stands.
//
// Functions return a new descriptor owned by the caller, or -1 with errno
// set.  ELOOP means a symbolic link was met on the way.
#ifndef KQ_CACHE_SAFE_OPEN_H_
#define KQ_CACHE_SAFE_OPEN_H_

#include <sys/stat.h>

// Opens the directory `path` (a host path; links in it are followed) for
// reading its entries and for the *_beneath calls.
int open_tree_root(const char *path);

// Opens `rel` below the directory `rootfd` with `flags` (O_CLOEXEC and
// O_NOFOLLOW are added).  Leading slashes of `rel` are ignored; an empty
// `rel` names the root itself.  No symbolic link, ".." or magic /proc link
// is followed on the way.
int open_beneath(int rootfd, const char *rel, int flags);

// With false, open_beneath descends component by component as it does on
// kernels without openat2 (for tests); true restores the default.
void set_openat2_use(bool use);

// Opens the regular file `rel` below `rootfd` read-only (and non-blocking,
// so that an entry swapped for a FIFO cannot hang the caller) and stores
// its status in *st.  The entry is examined without following it before it
// is opened, so a device or FIFO is never opened; the opened file must be
// the examined one.  Fails with ENOENT when nothing is there, ELOOP for a
// symbolic link on the way or at the end, EINVAL for anything that is not
// a regular file, and the system's error otherwise.
int open_regular_beneath(int rootfd, const char *rel, struct stat *st);

// Opens the entry `name` of the directory `dirfd` read-only in the same
// way: only a regular file that is still the one examined.
int open_regular_at(int dirfd, const char *name, struct stat *st);

#endif  // KQ_CACHE_SAFE_OPEN_H_
