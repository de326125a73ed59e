/*
 * Decides from the text of a symbolic link target alone, with no file system access, whether it
 * leads into a named cache. classify_link_target splits a target that starts with the caches
 * prefix into a cache name and a cache path, and rejects names or paths that could climb out.
 * cache_reached resolves the components by text to find which cache a rejected target still lands
 * in.
 */
#include "uncache/link_target.h"

#include <vector>

#include "support/host_paths.h"

namespace {

// sizeof counts the array's terminating NUL, hence the -1.
constexpr size_t kCachesPrefixLength = sizeof kCachesReferencePrefix - 1;

// True when a "/"-separated component of `path` is "..".
bool has_parent_component(const std::string &path) {
    size_t start = 0;
    // The <= lets a trailing "/" give a final empty component. Only an exact ".." matches, so
    // "b..c" and "..." pass.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (path.compare(start, end - start, "..") == 0 && end - start == 2) return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

LinkKind classify_link_target(const std::string &target, std::string *name,
                              std::string *cache_path) {
    // A target shorter than the prefix fails this compare, so "////kqcaches" without a slash is
    // ordinary.
    if (target.compare(0, kCachesPrefixLength, kCachesReferencePrefix) != 0)
        return LinkKind::kOrdinary;
    size_t slash = target.find('/', kCachesPrefixLength);
    if (slash == std::string::npos) return LinkKind::kOrdinary;
    std::string found_name = target.substr(kCachesPrefixLength, slash - kCachesPrefixLength);
    // The cache path keeps its leading "/": "////kqcaches/a/b" gives name a and path /b.
    std::string found_path = target.substr(slash);
    // "////kqcaches//b" gives an empty name. *name and *cache_path are written only for a cache
    // link.
    if (found_name.empty() || found_name == "." || found_name == ".." ||
        has_parent_component(found_path)) {
        return LinkKind::kUnsafe;
    }
    *name = found_name;
    *cache_path = found_path;
    return LinkKind::kCacheLink;
}

std::string cache_reached(const std::string &target) {
    if (target.compare(0, 4, "////") != 0) return "";
    std::vector<std::string> parts;
    size_t start = 4;
    while (start <= target.size()) {
        size_t end = target.find('/', start);
        if (end == std::string::npos) end = target.size();
        std::string part = target.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".") continue;
        // Example: "////kqcaches/c1/../c2/f" resolves to kqcaches, c2, f and returns c2.
        if (part == "..") {
            if (parts.empty()) return "";  // above the template area
            parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    // Three parts are needed for the target to be an entry inside the cache, not the cache
    // directory: "////kqcaches/c1/a/.." leaves two parts and gives "".
    if (parts.size() < 3 || parts[0] != "kqcaches") return "";
    return parts[1];
}
