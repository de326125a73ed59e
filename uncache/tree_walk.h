// The walk over a container's private area that finds its symbolic links:
// the collection of the cached files and the check after a restore that no
// link into a detached cache is left both use it.
#ifndef KQ_UNCACHE_TREE_WALK_H_
#define KQ_UNCACHE_TREE_WALK_H_

#include <sys/stat.h>

#include <functional>
#include <string>

struct CollectContext {
    int ctid = 0;
    std::string private_root;  // VE_PRIVATE + "/root"
    int root_fd = -1;          // private_root opened as a directory, or -1
    int root_error = 0;        // errno of the failed open when root_fd is -1
    int add_caches = 0;        // --all with --force: a record for every
                               // cache that a link names
};

struct WalkResult {
    int found = 0;       // what the link visitor counted
    int unreadable = 0;  // directories and entries that could not be read
};

// Called for each symbolic link without the sticky bit: `name` in the open
// directory `dirfd`, its private-area path `path` and lstat result `st`.
// Returns a count to add to WalkResult::found, or -1 when the link could
// not be read (the visitor reports it; the walk counts it unreadable).
using LinkVisitor =
    std::function<int(int dirfd, const char *name, const std::string &path, const struct stat &st)>;

// Called after each directory that could be opened and read, with the
// running WalkResult::found.
using DirectoryDone = std::function<void(int found)>;

// Walks the tree below ctx.private_root depth first (directory stack of
// support/stacks.h), reaching every directory from ctx.root_fd one
// component at a time, so that neither depth nor path length limits the
// walk and no link is followed.  A directory that cannot be opened or
// read to its end and an entry that cannot be examined are reported on
// their path ("%s: %s\n", whatever the verbosity; "Unable to open
// directory: %s. Skipping...\n" too when verbose >= 2), skipped and
// counted in `unreadable`: the walk then did not see the whole tree.
WalkResult walk_private_area(const CollectContext &ctx, const LinkVisitor &visit,
                             const DirectoryDone &done);

// Whether an entry with the lstat mode `mode` may be a cached file: a
// symbolic link without the sticky bit.
bool is_candidate_link(mode_t mode);

#endif  // KQ_UNCACHE_TREE_WALK_H_
