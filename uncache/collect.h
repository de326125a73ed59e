// The walk of a container's private area that finds the magic links into
// the chosen caches, and the statistics printed about them.
#ifndef KQ_UNCACHE_COLLECT_H_
#define KQ_UNCACHE_COLLECT_H_

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "uncache/cache_table.h"

struct CollectContext {
    int ctid = 0;
    std::string private_root;  // VE_PRIVATE + "/root"
    int root_fd = -1;          // private_root opened as a directory, or -1
    int root_error = 0;        // errno of the failed open when root_fd is -1
    int add_caches = 0;        // --all with --force: a record for every
                               // cache that a link names
};

struct WalkResult {
    int found = 0;       // new cached files
    int unreadable = 0;  // directories and entries that could not be read
};

// Walks the tree below ctx.private_root depth first (directory stack of
// support/stacks.h), reaching every directory from ctx.root_fd one
// component at a time, so that neither depth nor path length limits the
// walk and no link is followed.  Symbolic links without the sticky bit are
// examined with examine_link.  Prints "Processing Container %d\t" first
// (unless quiet) and the running count after each directory read (verbose
// >= 1).  A directory that cannot be opened or read to its end, an entry
// that cannot be examined and a link that cannot be read are reported on
// their path ("%s: %s\n", whatever the verbosity), skipped and counted in
// `unreadable`: the walk then did not see the whole tree.
WalkResult collect_cached_files(const CollectContext &ctx, CacheTable *table);

// Whether an entry with the lstat mode `mode` may be a cached file: a
// symbolic link without the sticky bit.
bool is_candidate_link(mode_t mode);

// Examines the symbolic link `name` in the open directory `dirfd`, whose
// private-area path is `path` and lstat result `st`.  A link into a cache
// of the table (or any cache under ctx.add_caches) whose cache copy can be
// stat'ed becomes a new entry of its record; a further name of an inode
// already found joins that entry.  Returns 1 for a new cached file, -1
// when the link cannot be read (reported on `path`), else 0.
int examine_link(const CollectContext &ctx, int dirfd, const char *name, const std::string &path,
                 const struct stat &st, CacheTable *table);

// Prints the statistics of the run (unless quiet) for `count` cached files.
void print_statistics(int ctid, const CacheTable &table, int count);

#endif  // KQ_UNCACHE_COLLECT_H_
