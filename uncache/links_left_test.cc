/*
 * Tests find_links_left on a TestArea with no cache files, because the function reads only link
 * targets. The tests check which caches are noted, which path is kept for each, and what is
 * printed when the root cannot be opened.
 */
#include "uncache/links_left.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <string>

#include "support/message.h"
#include "uncache/test_area.h"

namespace {

using uncachetest::TestArea;

CollectContext Context(const TestArea &area) {
    CollectContext ctx;
    ctx.ctid = 101;
    ctx.private_root = area.private_root();
    ctx.root_fd = area.root_fd();
    return ctx;
}

TEST(LinksLeft, FirstLinkInByteOrderOfEachCacheItLeadsInto) {
    quiet = 0;
    verbose = 1;
    TestArea area;
    area.link("b/x", "////kqcaches/c1/x");
    area.link("a/deep/y", "////kqcaches/c1/y");
    area.link("b/z", "////kqcaches//c2/f");  // leads into c2 all the same
    area.link("o", "////kqcaches/other/x");
    area.link("n", "////kqcaches/c3");  // the cache directory, no file of it
    area.link("p", "/etc/passwd");
    kqtest::CaptureFd capture(2);
    // c1 keeps a/deep/y because "a" sorts before "b". c3's link names only the cache directory and
    // is ordinary, and other is not among the caches asked for, so neither appears.
    LinksLeft left = find_links_left(Context(area), {"c1", "c2", "c3"});
    const std::string root = area.private_root();
    EXPECT_EQ(left.unreadable, 0);
    EXPECT_EQ(left.first_link, (std::map<std::string, std::string>{{"c1", root + "/a/deep/y"},
                                                                   {"c2", root + "/b/z"}}));
    EXPECT_EQ(capture.text(), "") << "a complete walk prints nothing";
}

TEST(LinksLeft, WhatCannotBeReadIsReportedAndCounted) {
    quiet = 0;
    verbose = 1;
    TestArea area;
    area.link("x", "////kqcaches/c1/x");
    CollectContext ctx = Context(area);
    // With root_fd -1 the walk reads nothing. The result is one unreadable count and one line
    // naming root_error.
    ctx.root_fd = -1;
    ctx.root_error = ENOENT;
    kqtest::CaptureFd capture(2);
    LinksLeft left = find_links_left(ctx, {"c1"});
    EXPECT_EQ(left.unreadable, 1);
    EXPECT_TRUE(left.first_link.empty());
    EXPECT_EQ(capture.text(), area.private_root() + ": No such file or directory\n");
}

}  // namespace
