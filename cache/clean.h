// The clean action of kqcache (declared for the program in kqcache.h) and
// the seam through which tests act as a live container during its walk.
#ifndef KQ_CACHE_CLEAN_H_
#define KQ_CACHE_CLEAN_H_

#include "cache/kqcache.h"

// Called with `data` and the path of a directory of the private area
// (relative to its root, "." for the root) once the clean's walk has
// recorded the directory and before it reads its entries.
typedef void (*clean_dir_hook)(void *data, const char *path);

// clean_container_cache() with `hook` (when not nullptr) called for each
// directory of each walk of the private area.  Results: 0 it ran through
// or there is no "___" directory; 4 a walk failed, a file could not be
// deleted, or the private area kept changing through every walk allowed
// ("Private area %s kept changing during %d walks; no cache file removed"
// at level 1: nothing was removed).
int clean_container_cache_hooked(Container *entry, clean_dir_hook hook, void *data);

#endif  // KQ_CACHE_CLEAN_H_
