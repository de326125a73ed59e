// Small operations on trees of a private area: attribute comparison, file
// comparison, moves into "lost_files" and inside the container root,
// directory creation and removal, and the area check of the OS template
// tool.  No program of the suite calls them but the attribute comparison.
#ifndef KQ_SRC_TREE_OPS_H_
#define KQ_SRC_TREE_OPS_H_

#include <sys/stat.h>

#include <cstddef>

#include "src/diag.h"

extern "C" {

// The private area the moves below work in (a path), or null.  Set by the
// embedding program; initially null.
KQFS_EXPORT extern char *priv_dir;

}  // extern "C"

// True when owner, group and permission bits (mode & 0xFFF, the sticky bit
// not counted) of the two status records agree.
bool same_attributes(const struct stat *a, const struct stat *b);

// 0 when the two files have the same content, 1 when they differ (length
// or bytes), -1 when either can't be opened or read; read in blocks of
// 1024 bytes.  REQUIRES (asserted): both names given.
int compare_files(const char *name1, const char *name2);

// Renames priv_dir/type_path/name to priv_dir/"lost_files"/type_path/name,
// creating the missing directories of the new path (mode 0755).  Every
// component is reached from priv_dir without following links; ".." is
// refused.  Returns 0, or -1 after "can't move '%s' to '%s'" (a warning).
// REQUIRES (asserted): both given.
int move_item_to_lost(const char *name, const char *type_path);

// Renames priv_dir/"root"/(path with its last component replaced by
// `from_name`) to priv_dir/"root"/path ("move '%s' to '%s'\n" at level 4).
// The directory is reached from priv_dir/root without following links.  A
// failure ends the process (status 1): "can't move '%s' to '%s'".
void move_within_root(const char *path, const char *from_name);

// Creates every missing directory of `path` that ends before a "/" and
// after its first `skip` bytes (mode 0755); existing ones are fine.
// Returns 0, or -1 when a directory can't be made.
int make_missing_dirs(const char *path, size_t skip);

// Removes the directory `path` and everything below it, never following a
// link (the tree is walked through directory descriptors).  Failures print
// "opendir(\"%s\") error: %s", "readdir(\"%s\") error: %s",
// "lstat(\"%s\") error: %s", "unlink(\"%s\") error: %s" or
// "rmdir(\"%s\") error: %s" (no line feed) on standard error and return -1
// at once.  0 when removed.
int remove_dir_tree(const char *path);

// Runs "/usr/sbin/kqpkg verify area ID" through the shell ("executing
// '%s'\n" at level 4) and returns the shell's status.
int verify_area(int ctid);

#endif  // KQ_SRC_TREE_OPS_H_
