// The walk of a container's private area that finds the magic links into
// the chosen caches, and the statistics printed about them.
#ifndef KQ_UNCACHE_COLLECT_H_
#define KQ_UNCACHE_COLLECT_H_

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "uncache/cache_table.h"
#include "uncache/tree_walk.h"

// Walks the private area (walk_private_area, tree_walk.h) and examines
// every candidate link with examine_link; WalkResult::found is the number
// of new cached files.  Prints "Processing Container %d\t" first (unless
// quiet) and the running count after each directory read (verbose >= 1).
WalkResult collect_cached_files(const CollectContext &ctx, CacheTable *table);

// Examines the symbolic link `name` in the open directory `dirfd`, whose
// private-area path is `path` and lstat result `st`.  A link into a cache
// of the table (or any cache under ctx.add_caches) whose cache copy can be
// stat'ed becomes a new entry of its record; a further name of an inode
// already found joins that entry.  A link into such a cache that cannot be
// restored -- its cache copy cannot be stat'ed ("Unable to stat file in
// kqcache!\n"), or its target leaves the cache directory it names but
// leads into the cache (cache_reached, link_target.h) -- counts in the
// record's `unresolved`, which keeps the cache attached.  Returns 1 for a
// new cached file, -1 when the link cannot be read (reported on `path`),
// else 0.
int examine_link(const CollectContext &ctx, int dirfd, const char *name, const std::string &path,
                 const struct stat &st, CacheTable *table);

// Prints the statistics of the run (unless quiet) for `count` cached files.
void print_statistics(int ctid, const CacheTable &table, int count);

#endif  // KQ_UNCACHE_COLLECT_H_
