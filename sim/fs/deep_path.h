// Directories of a mounted container at any depth: the container whose
// root a directory descriptor was opened through, the directory's path
// below that root, and opening a path below a root however long it is.
//
// A path longer than PATH_MAX cannot be handed to the kernel or read back
// from /proc in one piece; these functions split it or build it from the
// directories' own names.
//
// Functions return 0 on success and -1 with errno set on failure.
#ifndef KQ_SIM_FS_DEEP_PATH_H_
#define KQ_SIM_FS_DEEP_PATH_H_

#include <sys/types.h>

#include <string>
#include <vector>

#include "sim/fs/mount_table.h"

namespace kqsim::fs {

// The container of `containers` whose mounted VE_ROOT holds the directory
// `dirfd`: the one whose VE_ROOT is on the same mount as `dirfd`.  Null
// when there is none (or it cannot be told).
const SimContainer *sim_container_of_dir(const std::vector<SimContainer> &containers, int dirfd);

// The path of the directory `dirfd` below the mounted root of `c` ("" for
// the root itself), without a leading "/".  Taken from /proc where it fits
// there, else built by climbing ".." up to the root and finding each
// directory's name in its parent.  EXDEV when `dirfd` is not below the
// root.
int sim_rel_of_dir(int dirfd, const SimContainer &c, std::string *rel);

// sim_open_in_root (entry.h) for a `rel` of PATH_MAX bytes or more: the
// directories of `rel` are opened a piece shorter than PATH_MAX at a time,
// each piece inside the directory the pieces before it reached, and the
// rest opened there with `flags` and `mode`.  No link and no ".." of a
// piece leads out of the directory the piece starts in.
int sim_open_in_root_long(int rootfd, const std::string &rel, int flags, mode_t mode);

}  // namespace kqsim::fs

#endif  // KQ_SIM_FS_DEEP_PATH_H_
