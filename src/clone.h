// The tree clone: a copy of a private area's tree that shares the regular
// files with the original (hard links) and re-creates everything else, with
// the cache references of one container moved to another.
//
// Safety: the source and the destination are reached from their roots
// through directory descriptors, never following a link; entries are read
// and created by name in their directory's descriptor, so the clone never
// leaves the source tree and never writes outside the destination.  A
// destination inside the source is not copied into itself.
#ifndef KQ_SRC_CLONE_H_
#define KQ_SRC_CLONE_H_

#include <sys/stat.h>

// Bits of clone_mode.
constexpr int CLONE_SKIP_LCK = 0x80;    // entries named ".lck" are left out
constexpr int CLONE_IN_PLACE = 0x40;    // rewrite the source's links in place
constexpr int CLONE_FORCE_COPY = 0x20;  // copy even when CLONE_IN_PLACE is set

// Settings of the next clone_tree(): the mode word (0 by default) and the
// UUIDs of the source and destination containers (not owned; both null by
// default, which leaves every link as it is).  With both set, a magic
// symlink, shortcut or index link string "////vc/" + clone_src_uuid + "/"
// + rest names clone_dst_uuid instead; the two must have the same length.
extern int clone_mode;
extern const char *clone_src_uuid;
extern const char *clone_dst_uuid;

// Clones the tree below `source` into `destination`, created with its
// missing parents (mode 0755), directory by directory:
//  - regular files are hard-linked ("Making hardlink '%s' to '%s'\n");
//  - directories, symbolic links, FIFOs, devices and sockets are created;
//  - shortcuts and magic symlinks naming the source UUID's cache directory
//    are re-created naming the destination's;
//  - directory indexes are copied or re-written (dirindex_copy_at());
//  - owner, mode, times and attribute flags of what is created are copied;
//  - entries hard-linked to each other in the source stay so in the copy.
// With CLONE_IN_PLACE (and not CLONE_FORCE_COPY) nothing is copied:
// the source's indexes, shortcuts and magic symlinks are re-written in
// place, each through a temporary name renamed over it, and `destination`
// is not used.
// Returns 0; -1 when the UUIDs differ in length ("Source and destination
// UUID length are not equal"), the destination can't be made ("Can't make
// directory %s") or a root can't be entered.  A failure inside a directory
// ends the process (status 1): "Error during processing '%s/%s'" or
// "Can't open dir '%s'".
int clone_tree(const char *source, const char *destination);

#endif  // KQ_SRC_CLONE_H_
