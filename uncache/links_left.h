// The check after a restore that no link into a detached cache is left: a
// cache leaves KQCACHE only when a complete walk of the private area finds
// no link into it.
#ifndef KQ_UNCACHE_LINKS_LEFT_H_
#define KQ_UNCACHE_LINKS_LEFT_H_

#include <map>
#include <set>
#include <string>

#include "uncache/tree_walk.h"

struct LinksLeft {
    int unreadable = 0;  // what the walk could not read (as WalkResult)
    // For each cache a link still leads into: the first private-area path
    // of such a link in byte order (the same whatever order the
    // directories list their entries in).
    std::map<std::string, std::string> first_link;
};

// The cache that the symbolic link target `target` leads into: the cache
// it names when it is a cache link, else the one it reaches through its
// components (cache_reached); "" for none.
std::string cache_of_link(const std::string &target);

// Walks the whole private area again (walk_private_area) and notes, for
// each cache of `caches`, the candidate links (is_candidate_link) whose
// targets lead into it.  Prints nothing but what cannot be read.
LinksLeft find_links_left(const CollectContext &ctx, const std::set<std::string> &caches);

#endif  // KQ_UNCACHE_LINKS_LEFT_H_
