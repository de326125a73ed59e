// Telling a magic link into a named cache from any other symbolic link.
#ifndef KQ_UNCACHE_LINK_TARGET_H_
#define KQ_UNCACHE_LINK_TARGET_H_

#include <string>

enum class LinkKind {
    kOrdinary,   // not a link into a named cache
    kCacheLink,  // "////kqcaches/NAME/PATH"
    kUnsafe,     // names a cache, but its name or path would leave the cache
                 // directory ("", ".", ".." as name, a ".." component)
};

// Classifies the link target `target`.  A cache link begins with
// "////kqcaches/", followed by the cache name up to the next "/"; the rest,
// from that "/" on, is the cache path.  A target without a "/" after the
// name is ordinary, and so is one whose "////kqcaches" is followed by
// anything but "/" (it names another directory of the template area).
// For kCacheLink, *name and *cache_path are set.
LinkKind classify_link_target(const std::string &target, std::string *name,
                              std::string *cache_path);

// The named cache that the link target `target` leads into once its
// components after "////" are resolved by their text: empty and "."
// components dropped, each ".." removing the component before it.  The
// result must lie below "kqcaches/NAME/" (an entry of the cache NAME) for
// NAME to be returned; "" when it does not, or when a ".." leads above
// the template area.  For a kCacheLink target that names an entry this is
// its cache name; a kUnsafe target may still lead into a cache this way.
std::string cache_reached(const std::string &target);

#endif  // KQ_UNCACHE_LINK_TARGET_H_
