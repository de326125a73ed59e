// Reaching entries of a tree that a container controls without ever
// following one of its links.
//
// A container's root user can turn any entry of its tree into a symbolic
// link at any moment, also while the library works on it.  Every entry
// below a tree's root is therefore reached from an open descriptor of a
// directory: directories component by component with O_NOFOLLOW, files by
// name in their directory, examined without following before they are
// opened and checked to be the examined file after.  The path of a tree's
// root belongs to the caller and is opened as it stands.
//
// These are the library's own helpers (namespace kqfs); they print nothing
// and return -1 with errno set on failure.
#ifndef KQ_SRC_TREE_ENTRIES_H_
#define KQ_SRC_TREE_ENTRIES_H_

#include <dirent.h>
#include <sys/stat.h>

#include <cstddef>
#include <string>

#include "support/beneath.h"

namespace kqfs {

// Directory descent, regular-file opening and the directory stream owner
// are the support library's (support/beneath.h), named here too.
using ::DirStream;
using ::open_dir_beneath;
using ::open_regular_at;

// The content of the regular file `name` of `dirfd` when it holds at most
// `max` bytes (EFBIG otherwise), read as open_regular_at() opens it.
// Returns 0 and the bytes in *content, or -1.
int read_small_file_at(int dirfd, const char *name, size_t max, std::string *content);

// The target of the symbolic link `name` of `dirfd` (at most 4096 bytes),
// or -1.
int read_link_at(int dirfd, const char *name, std::string *target);

// Remembers the working directory and returns to it: the descriptor of
// "." taken at construction.
class WorkingDir {
  public:
    WorkingDir();
    ~WorkingDir();
    WorkingDir(const WorkingDir &) = delete;
    WorkingDir &operator=(const WorkingDir &) = delete;

    bool valid() const { return fd_ >= 0; }
    // Changes back; 0 or -1.
    int restore() const;
    // Text of the directory for messages ("" when it can't be told).
    const std::string &path() const { return path_; }

  private:
    int fd_;
    std::string path_;
};

}  // namespace kqfs

#endif  // KQ_SRC_TREE_ENTRIES_H_
