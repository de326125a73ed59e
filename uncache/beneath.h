// Reaching directories below a container's private root without following
// any symbolic link that the container controls.
//
// Paths below the root are walked one component at a time with openat
// and O_NOFOLLOW, so a component that is (or becomes) a symbolic link makes
// the open fail with ELOOP or ENOTDIR instead of leaving the tree.
#ifndef KQ_UNCACHE_BENEATH_H_
#define KQ_UNCACHE_BENEATH_H_

#include <string>

// Opens the directory `rel` below the open directory `root_fd` ("" is the
// root itself; components are separated by "/", empty ones are skipped).
// Returns a new descriptor (O_RDONLY | O_DIRECTORY), or -1 with errno set;
// a ".." component fails with EXDEV.
int open_dir_beneath(int root_fd, const std::string &rel);

// Opens the directory that holds the last component of `rel` and stores
// that component in *name.  Returns a descriptor or -1 with errno set
// (EINVAL when `rel` has no last component).
int open_parent_beneath(int root_fd, const std::string &rel, std::string *name);

// The part of `path` below `root` without its leading "/" ("" for the root
// itself); `path` must be `root` or begin with `root` + "/".  Returns 0, or
// -1 when it does not.
int relative_below(const std::string &root, const std::string &path, std::string *rel);

#endif  // KQ_UNCACHE_BENEATH_H_
