// Directory creation, moving and removal of files and trees.
//
// None of these routines keeps state.  Failures are reported through
// tool_message (support/message.h) at the level given with each routine
// and returned as integer codes; the caller decides whether to go on.
// Paths longer than kMaxPath - 1 bytes are reported and refused, never cut.
#ifndef KQ_SUPPORT_FILEUTIL_H_
#define KQ_SUPPORT_FILEUTIL_H_

#include <cstddef>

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

#endif  // KQ_SUPPORT_FILEUTIL_H_
