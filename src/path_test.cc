/*
 * Checks the output of join_path() and join_path3(), including an empty first part, and the exact
 * KQFS_PATH_MAX size limit.
 */
#include "src/path.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace {

TEST(PathTest, Joins) {
    char *p = join_path('/', "etc", "init.d");
    EXPECT_STREQ(p, "etc/init.d");
    free(p);
    p = join_path3('.', "/kq/private/101/VERSION", "bak", "bak");
    EXPECT_STREQ(p, "/kq/private/101/VERSION.bak.bak");
    free(p);
    p = join_path('/', "", "x");
    EXPECT_STREQ(p, "/x");
    free(p);
}

// A result must fit 4096 bytes with its NUL; a longer one is refused whole.
TEST(PathTest, PathsThatDoNotFitAreRefused) {
    struct Case {
        size_t a, b, c;  // part lengths; c == 0 means join_path
        bool fits;
    };
    // Part lengths plus separators plus the NUL are compared with 4096: {4094, 1} needs 4094 + 1 +
    // 1 + 1 = 4097 bytes, one too many.
    const Case cases[] = {
        {4094, 0, 0, true},   // 4094 + "/" + "" = 4095 + NUL
        {4093, 1, 0, true},   // 4095
        {4094, 1, 0, false},  // 4096 + NUL
        {5000, 1, 0, false},
        {4090, 2, 1, true},   // 4090 + 1 + 2 + 1 + 1 = 4095
        {4090, 2, 2, false},  // 4096
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.a) + "+" + std::to_string(c.b) + "+" + std::to_string(c.c));
        std::string a(c.a, 'a'), b(c.b, 'b'), cc(c.c, 'c');
        // errno is cleared so a refused case shows that the join itself set ENAMETOOLONG.
        errno = 0;
        char *p = c.c == 0 ? join_path('/', a.c_str(), b.c_str())
                           : join_path3('/', a.c_str(), b.c_str(), cc.c_str());
        if (c.fits) {
            ASSERT_NE(p, nullptr);
            std::string expected = c.c == 0 ? a + "/" + b : a + "/" + b + "/" + cc;
            EXPECT_EQ(p, expected);
            // An accepted result leaves room for its NUL.
            EXPECT_LT(expected.size(), KQFS_PATH_MAX);
        } else {
            EXPECT_EQ(p, nullptr);
            EXPECT_EQ(errno, ENAMETOOLONG);
        }
        // free() on null does nothing, so refused cases go through the same cleanup.
        free(p);
    }
}

}  // namespace
