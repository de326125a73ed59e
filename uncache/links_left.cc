/*
 * Rechecks a private area after a restore. find_links_left walks the area with walk_private_area,
 * reads the target of each link the walk passes in, and maps it to a cache with cache_of_link. For
 * each chosen cache it keeps the smallest path in byte order.
 */
#include "uncache/links_left.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "support/fileutil.h"
#include "uncache/link_target.h"

std::string cache_of_link(const std::string &target) {
    std::string name, cache_path;
    switch (classify_link_target(target, &name, &cache_path)) {
        case LinkKind::kCacheLink:
            return name;
        case LinkKind::kUnsafe:
            // An unsafe target such as "////kqcaches//c2/f" still counts for the cache it resolves
            // into, so such a link is not missed.
            return cache_reached(target);
        case LinkKind::kOrdinary:
            break;
    }
    return "";
}

LinksLeft find_links_left(const CollectContext &ctx, const std::set<std::string> &caches) {
    LinksLeft left;
    WalkResult walk = walk_private_area(
        ctx,
        [&caches, &left](int dirfd, const char *name, const std::string &path,
                         const struct stat &) {
            char buffer[kMaxPath];
            // readlinkat writes no terminating NUL, so the string is built from the returned
            // length.
            ssize_t length = readlinkat(dirfd, name, buffer, sizeof buffer);
            if (length < 0) {
                fprintf(stderr, "%s: %s\n", path.c_str(), strerror(errno));
                // After the message, -1 hands the failure back to the walk. This is the only
                // output the function makes.
                return -1;
            }
            // A length that fills the whole buffer may mean the target was cut short, so such a
            // target is not matched.
            if (static_cast<size_t>(length) >= sizeof buffer) return 0;
            std::string cache = cache_of_link(std::string(buffer, static_cast<size_t>(length)));
            if (caches.count(cache) == 0) return 0;
            auto known = left.first_link.find(cache);
            if (known == left.first_link.end()) {
                left.first_link.emplace(cache, path);
            } else if (path < known->second) {
                known->second = path;
            }
            return 0;
        },
        nullptr);
    left.unreadable = walk.unreadable;
    return left;
}
