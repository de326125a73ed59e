// Reaching entries of a tree that a container controls without ever
// following one of its links.
//
// A container's root user can replace any entry of its tree by a symbolic
// link at any moment, also while a program works on it.  Everything below a
// tree's root is therefore reached from an open descriptor of the root,
// component by component, refusing every symbolic link and every "..";
// files are examined without following before they are opened and checked
// to be the examined file after.  The path of the root itself belongs to
// the host and is opened as it stands.
//
// Functions return a new descriptor owned by the caller, or -1 with errno
// set; they print nothing.  ELOOP or ENOTDIR means a symbolic link was met
// on the way, EXDEV a ".." component.
#ifndef KQ_SUPPORT_BENEATH_H_
#define KQ_SUPPORT_BENEATH_H_

#include <dirent.h>
#include <sys/stat.h>

#include <string>

// Opens the directory `path` (a host path; links in it are followed) for
// reading its entries and for the *_beneath calls.
int open_tree_root(const char *path);

// Opens `rel` below the directory `rootfd` with `flags` (O_CLOEXEC and
// O_NOFOLLOW are added).  Leading slashes of `rel` are ignored; an empty
// `rel` names the root itself.  No symbolic link, ".." or magic /proc link
// is followed on the way (openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS
// where the kernel has it, otherwise a descent with O_NOFOLLOW).
int open_beneath(int rootfd, const char *rel, int flags);

// With false, open_beneath descends component by component as it does on
// kernels without openat2 (for tests); true restores the default.
void set_openat2_use(bool use);

// Opens the directory `rel` below the directory `basefd` for reading
// (O_RDONLY | O_DIRECTORY).  `rel` is split at "/"; empty and "."
// components are skipped (so "" and "." name the base itself), ".." fails
// with EXDEV, a symbolic link on the way or at the end fails.  `basefd`
// may be AT_FDCWD.
int open_dir_beneath(int basefd, const char *rel);
inline int open_dir_beneath(int basefd, const std::string &rel) {
    return open_dir_beneath(basefd, rel.c_str());
}

// Opens the directory that holds the last component of `rel` and stores
// that component in *name.  EINVAL when `rel` has no last component or it
// is "." or "..".
int open_parent_beneath(int rootfd, const std::string &rel, std::string *name);

// The part of `path` below `root` without its leading "/" ("" for the root
// itself).  Returns 0, or -1 when `path` is neither `root` nor begins with
// `root` + "/".
int relative_below(const std::string &root, const std::string &path, std::string *rel);

// Opens the regular file `rel` below `rootfd` read-only and non-blocking
// (an entry swapped for a FIFO cannot hang the caller) and stores its
// status in *st.  ENOENT when nothing is there, ELOOP for a symbolic link
// on the way or at the end, EINVAL for anything that is not a regular file.
int open_regular_beneath(int rootfd, const char *rel, struct stat *st);

// Opens the entry `name` of the directory `dirfd` in the same way: only a
// regular file that is still the one examined (open_regular_file with
// O_NOFOLLOW, support/regular_file.h; EAGAIN when the entry kept changing).
int open_regular_at(int dirfd, const char *name, struct stat *st);

// Sole owner of a directory stream; the stream owns its descriptor.
class DirStream {
  public:
    // Takes `fd` (a directory descriptor, or -1); on failure the descriptor
    // is closed and valid() is false.
    explicit DirStream(int fd);
    ~DirStream();
    DirStream(const DirStream &) = delete;
    DirStream &operator=(const DirStream &) = delete;

    bool valid() const { return dir_ != nullptr; }
    DIR *get() const { return dir_; }
    int fd() const;
    // The next entry other than "." and "..", or null at the end (errno 0)
    // or on a read error (errno set).
    struct dirent *next();

  private:
    DIR *dir_;
};

#endif  // KQ_SUPPORT_BENEATH_H_
