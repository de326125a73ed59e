// Temporary files and links made next to a container's file while it is
// restored, always inside an open directory and never through a link.
#ifndef KQ_UNCACHE_TEMP_FILE_H_
#define KQ_UNCACHE_TEMP_FILE_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "support/tempfile.h"

// Temporary names are unique_temp_name(prefix) and named temporary files
// come from create_temp_beside (mode 0600), both of support/tempfile.h.

// Whether `prefix` leaves room for the suffix in a name of the directory
// `dirfd`.
bool temp_name_fits(int dirfd, const std::string &prefix);

// Opens a new regular file without a name in the directory `dirfd`
// (O_TMPFILE, mode 0600) for reading and writing: it vanishes when closed
// unless it was named with name_unnamed.  Returns the descriptor, or -1
// with errno set: EOPNOTSUPP when the file system (or a call of
// set_unnamed_temp_use(false)) rules such files out.
int open_unnamed_in(int dirfd);

// With false, open_unnamed_in fails with EOPNOTSUPP as it does on file
// systems without unnamed files (for tests); true restores the default.
void set_unnamed_temp_use(bool use);

// Gives the file `fd` that open_unnamed_in made the name `name` in the
// directory `dirfd`.  Returns 0, or -1 with errno set (EEXIST when the
// name is taken).
int name_unnamed(int fd, int dirfd, const std::string &name);

// Copies the first `length` bytes of `source_fd` into the empty file
// `out_fd` through mapped windows.  The space is reserved before anything
// is written, so a full disk or quota gives ENOSPC / EDQUOT instead of a
// fault while writing the mapping.  Returns 0, or -1 with errno set
// (ENODATA when the source is shorter than `length`).
int copy_content(int source_fd, int out_fd, off_t length);

#endif  // KQ_UNCACHE_TEMP_FILE_H_
