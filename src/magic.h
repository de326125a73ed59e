// Magic references of the container file system and the file-system version
// link of a private area.
//
// A magic reference is "////" followed by a path relative to an area root:
// one whose text after the leading slashes begins with "vc" names the global
// cache area, any other names the template area, starting with the OS
// template prefix and a package directory.  The file system stores such
// references as magic symlinks (the link target), shortcuts (regular files
// with the sticky bit whose whole content is the reference, no NUL, no line
// feed), magic files and directories (create_mfile()) and directory index
// entries.
//
// The file system's version link is the symbolic link "VERSION" whose target
// is a version string of at most 100 characters; it lies in the private
// area for layouts below 4 and in its "fs" subdirectory from layout 4 on.
#ifndef KQ_SRC_MAGIC_H_
#define KQ_SRC_MAGIC_H_

#include <sys/stat.h>

#include <cstddef>

#include "src/diag.h"

extern "C" {

// Configuration of check_package_reference(); both null (check off) unless
// an embedding program or the library's readers fill them in.
KQFS_EXPORT extern char *ostemplate_prefix;
// Null-terminated array of package directory names.
KQFS_EXPORT extern char **kqpackages_array;

}  // extern "C"

constexpr char KQFS_MAGIC_PREFIX[] = "////";
constexpr size_t KQFS_MAGIC_PREFIX_LEN = 4;
// Longest version string read from a version link.
constexpr size_t KQFS_VERSION_MAX = 100;

// True when `text` is not null and begins with "////".
bool is_magic_reference(const char *text);

// True when `reference` is a magic reference into the global cache area.
bool is_cache_reference(const char *reference);

// The container file system version of the private area `private_path`:
// 4 for a version link "005.004", 3 for "005.003", 2 for a target that sorts
// before "005.003" (compared over 8 bytes, terminating NUL included), 0 for
// any other (newer, unknown) target; -1 for a null path; -3 when the link
// can't be read (warning "Can't read kqfs version link '%s'").  The layout
// version comes from kqctl_env_layout_version().
int fs_version_of_area(const char *private_path);

// Reads the target of `dir`/VERSION into `buf` (`size` bytes, at least 1):
// at most min(100, size - 1) bytes, NUL-terminated.  Returns the length, or
// -1 with the warning "Can't read version kqfs '%s'".
int read_version_link(const char *dir, char *buf, size_t size);

// Points `dir`/VERSION at `version` through the temporary link
// "VERSION.bak.bak" renamed over it.  On failure the process ends (status 1)
// with "can't create temprorary symlink '%s'" or "can't rename symlink '%s'
// to '%s'".
void write_version_link(const char *dir, const char *version);

// Replaces `path` by a shortcut holding the `length` bytes of `content`,
// with the owner, group, mode bits (mode & 07777) and access and
// modification times of `status`.  The shortcut is complete before it
// replaces `path`, so `path` shows either its old entry or the shortcut.
// Returns 0, or 1 after one of the warnings "Can't create shortcut '%s'",
// "Can't write shortcut '%s'", "Can't rename '%s' to '%s'", "Error chown
// '%s'", "Error chmod '%s'", "Error utime '%s'" (no temporary file is left).
int write_shortcut(const char *path, const char *content, size_t length,
                   const struct stat *status);

// Checks that `reference` names a package of the container's package set:
// after "////" it must begin with ostemplate_prefix, then, after any
// slashes, with one of kqpackages_array's names followed by "/".  Returns 0
// when it does, and without checking when the check is off, the reference is
// null, not magic, or names the cache area; 1 (with a debug line at level 2
// naming `entry_name`) when it does not.
int check_package_reference(const char *entry_name, const char *reference);

#endif  // KQ_SRC_MAGIC_H_
