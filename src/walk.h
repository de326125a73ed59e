// The tree walk over a private area's tree: every entry visited once,
// classified, and handed to a callback.
//
// A private area holds, besides ordinary files, entries that stand for
// files kept in an area: magic symlinks, shortcuts, and the entries of
// indexed directories (set-user-ID directories whose "._kqlnk_." is a
// regular file, the directory index; see src/dirindex.h).  The walk reports
// each with its reference as target, and the entries that exist only in an
// index as well.
//
// The walk runs as root over trees that a container controls: it changes
// into the root once and reaches every directory below from there component
// by component without following links, reads every entry through its
// directory's descriptor, and never opens anything but directories and
// regular files.  A link is reported, never followed; an entry swapped for
// a link during the walk makes that directory fail instead of leading out
// of the tree.  The walk itself changes nothing.
#ifndef KQ_SRC_WALK_H_
#define KQ_SRC_WALK_H_

#include <sys/stat.h>

// Classification word: exactly one of the entry bits, possibly with one of
// the directory bits.
constexpr unsigned int WALK_SHORTCUT = 0x001;       // sticky regular file, content "////..."
constexpr unsigned int WALK_MAGIC_SYMLINK = 0x002;  // link whose target begins "////"
constexpr unsigned int WALK_FILE = 0x004;           // any other regular file
constexpr unsigned int WALK_SYMLINK = 0x008;        // any other symbolic link
constexpr unsigned int WALK_DIR = 0x010;
constexpr unsigned int WALK_OTHER = 0x020;           // device, FIFO or socket
constexpr unsigned int WALK_INDEXED = 0x040;         // only in the directory's index
constexpr unsigned int WALK_IN_INDEXED_DIR = 0x100;  // "._kqlnk_." is an index
constexpr unsigned int WALK_IN_LINKED_DIR = 0x200;   // "._kqlnk_." is a link

// Called for each entry: `path` relative to the walk's root (bare names for
// the root's entries, "dir/name" below), `target` the link target,
// shortcut content or index link string (or null), `flags` the
// classification word, `st` the entry's status (for an index entry, that
// of the file it names below "/kq/template", zeroed when it can't be
// read).  The texts and the status belong to the walk and are valid only
// during the call.  A non-zero result stops the walk and is returned by
// it.  The callback must not remove directories that the walk has still to
// visit.
typedef int (*walk_callback)(void *data, const char *path, const char *target, unsigned int flags,
                             const struct stat *st);

// Directories waiting to be walked: a singly linked list, newest first.
struct walk_node {
    char *path;  // owned
    struct walk_node *next;
};
struct walk_stack {
    int count;
    struct walk_node *head;
};

// Walks the tree below `root` (a path of the caller's, links in it
// followed): the root's entries first, then each directory popped from the
// stack (depth first, the last found first).  Returns 0 when every callback
// returned 0, the first non-zero callback result, -1 when the root can't be
// entered ("can't chdir to '%s'") or a directory can't be opened or read or
// its index can't be read, -2 when an entry's status can't be read, a path
// would exceed 4096 bytes, or the walk can't return to the starting
// directory.  The working directory is the walk's root during the walk and
// the starting one afterwards, whatever the result.  Warnings appear only
// above level 1.
int walk_tree(const char *root, walk_callback callback, void *data);

// Called once for each directory that a walk reads, after it is opened and
// before its first entry is read: `path` as for walk_callback ("." for the
// root), `fd` the walk's descriptor of the directory (valid during the call
// only; the observer must not read its entries), `st` its status taken
// through `fd`, which the observer may read again through `fd` into *st:
// the walk goes on with *st.  A non-zero result stops the walk and is
// returned by it.
typedef int (*walk_dir_observer)(void *data, const char *path, int fd, struct stat *st);

// walk_tree() that also calls `observer` (with the same `data`) for every
// directory it reads, the root first.
int walk_tree_observed(const char *root, walk_callback callback, walk_dir_observer observer,
                       void *data);

// walk_tree_observed() of the directory `rel` below the open directory
// `base_fd`, reached without following any link on the way or at the end
// (for walking part of a tree that others can change).  Paths are relative
// to that directory; "can't chdir to '%s'" names `rel`.
int walk_subtree_observed(int base_fd, const char *rel, walk_callback callback,
                          walk_dir_observer observer, void *data);

// Walks the one directory `dir` (relative to the working directory, "."
// for the root) and pushes its subdirectories on `stack`; results as
// walk_tree's.
int walk_dir(const char *dir, struct walk_stack *stack, walk_callback callback, void *data);

// Frees the nodes left on `stack`.
void walk_stack_clear(struct walk_stack *stack);

#endif  // KQ_SRC_WALK_H_
