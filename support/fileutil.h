// Directory creation, moving and removal of files and trees.
//
// None of these routines keeps state.  Failures are reported through
// tool_message (support/message.h) at the level given with each routine
// and returned as integer codes; the caller decides whether to go on.
// Paths longer than kMaxPath - 1 bytes are reported and refused, never cut.
#ifndef KQ_SUPPORT_FILEUTIL_H_
#define KQ_SUPPORT_FILEUTIL_H_

#include <sys/types.h>

#include <cstddef>

#include "support/compare.h"
#include "support/copy.h"

// Size of the path texts of the suite, terminator included.
constexpr size_t kMaxPath = 4096;

// Creates the directory `path` with mode 0755 (as modified by the umask).
// Returns 0 when a directory exists at `path` afterwards (whether made now
// or before), 1 otherwise.  Level 0 messages:
//   "Mkdir %s: exists but is not a directory"  (a non-directory is there)
//   "Mkdir %s: %s"                              (creation failed, with the
//                                                error text of the creation)
int makeDir(const char *path);

// Creates `path` and every missing parent, in order from the top.  Doubled
// and trailing "/" are allowed.  Returns 0 when `path` and all its parents
// are directories afterwards, 1 otherwise.  An existing non-directory at
// `path` prints "Mkdir %s: exists but not a directory" at level 0.
int makeDirs(const char *path);

// makeDirs of `path` up to and including its last "/", i.e. the directory
// that is to hold the file `path`.  A path without "/" needs no directory
// and returns 0.
int makeParentDirs(const char *path);

// Renames `source` to `destination`; when they lie on different file
// systems, copies the first `length` bytes (copyFile) and removes the source
// after a successful copy.  Returns 0 moved, -1 when the rename failed for
// another reason, otherwise the copyFile result (the source is kept).
int moveFile(const char *source, const char *destination, off_t length);

// Writes "<area>/cow/<32 hex digits of the MD5 of the link's target text>"
// into `result` (kMaxPath bytes), the copy-on-write path of the magic link
// `link`.  Returns 0, or -1 when the link cannot be read (level 0
// "\nFailed to read magic-link %s") or the result would not fit.
int magicLinkCowPath(const char *area, char *result, const char *link);

// Removes the directory `path` and everything below it, depth first.
// Symbolic links are removed themselves and never followed, neither below
// `path` nor at `path` itself; every step works on the directory's open
// descriptor, so an entry swapped for a link during the walk is not
// followed either.  Returns:
//    0  removed
//   -1  a directory cannot be opened    level 3 "opendir(%s) error\n"
//   -2  a directory cannot be read      level 1 "readdir(%s) error"
//   -3  an entry cannot be examined     level 1 "stat(%s) error"
//       (or its path would exceed kMaxPath - 1 bytes)
//   -4  an entry cannot be removed      level 1 "unlink(%s) error"
//   -5  a directory cannot be removed   level 1 "rmdir(%s) error"
// The first failing entry stops the reading of its directory; the
// directory is still tried, which then normally turns the result into -5.
int removeTree(const char *path);

#endif  // KQ_SUPPORT_FILEUTIL_H_
