/*
 * Table-driven tests of classify_link_target and cache_reached. Each case checks the kind and, for
 * cache links, how the target splits into name and path. name and path start empty and must stay
 * empty for ordinary and unsafe targets, which shows that neither is written then.
 */
#include "uncache/link_target.h"

#include <gtest/gtest.h>

namespace {

// The rows cover dot-like components that stay inside the cache and targets that only resemble the
// prefix. They also cover the unsafe forms: an empty name, "." or ".." as the name, and a ".."
// anywhere in the path.
TEST(LinkTarget, Classify) {
    struct Case {
        const char *target;
        LinkKind kind;
        const char *name;
        const char *path;
    } cases[] = {
        {"////kqcaches/centos/usr/bin/ls", LinkKind::kCacheLink, "centos", "/usr/bin/ls"},
        {"////kqcaches/a/b", LinkKind::kCacheLink, "a", "/b"},
        {"////kqcaches/a/./b..c/...", LinkKind::kCacheLink, "a", "/./b..c/..."},
        {"////kqcaches/a/", LinkKind::kCacheLink, "a", "/"},
        {"////kqcaches/nameonly", LinkKind::kOrdinary, "", ""},
        {"////kqcaches", LinkKind::kOrdinary, "", ""},
        {"////kqcaches2/a/b", LinkKind::kOrdinary, "", ""},
        {"////vc/uuid/___/etc/x", LinkKind::kOrdinary, "", ""},
        {"///kqcaches/a/b", LinkKind::kOrdinary, "", ""},
        {"/usr/lib/libc.so", LinkKind::kOrdinary, "", ""},
        {"", LinkKind::kOrdinary, "", ""},
        {"////kqcaches//b", LinkKind::kUnsafe, "", ""},
        {"////kqcaches/../vc/x", LinkKind::kUnsafe, "", ""},
        {"////kqcaches/./x", LinkKind::kUnsafe, "", ""},
        {"////kqcaches/a/../../etc/shadow", LinkKind::kUnsafe, "", ""},
        {"////kqcaches/a/x/..", LinkKind::kUnsafe, "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.target);
        std::string name, path;
        EXPECT_EQ(classify_link_target(c.target, &name, &path), c.kind);
        EXPECT_EQ(name, c.name);
        EXPECT_EQ(path, c.path);
    }
}

// These rows show that textual resolution still finds a cache for some unsafe targets, such as one
// with an empty component or with a ".." that moves to another cache. It returns "" for the bare
// cache directory, for a climb above "////" and for a target that does not start with "////".
TEST(LinkTarget, CacheReached) {
    struct Case {
        const char *target;
        const char *cache;
    } cases[] = {
        {"////kqcaches/c1/f", "c1"},      {"////kqcaches//c1/f", "c1"},
        {"////kqcaches/./c1/./f", "c1"},  {"////kqcaches/c1/../c2/f", "c2"},
        {"////kqcaches/c1/a/../f", "c1"}, {"////vc/../kqcaches/c1/f", "c1"},
        {"////kqcaches/c1/..", ""},       {"////kqcaches/c1/a/..", ""},
        {"////kqcaches/c1", ""},          {"////kqcaches/c1/../../../etc/passwd", ""},
        {"////../kqcaches/c1/f", ""},     {"////vc/u/___/f", ""},
        {"/kqcaches/c1/f", ""},           {"", ""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(cache_reached(c.target), c.cache) << c.target;
    }
}

}  // namespace
