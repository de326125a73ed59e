// The KQCACHE list edits of the restore.
#include "uncache/restore.h"

#include <gtest/gtest.h>

namespace {

TEST(Restore, RemoveCacheWord) {
    struct Case {
        const char *list, *name, *after;
    } cases[] = {
        {"a", "a", ""},
        {"a b", "a", " b"},
        {"a b", "b", "a "},
        {"a b c", "b", "a  c"},
        {"centos-5-x86_64 centos-5", "centos-5", "centos-5-x86_64 "},
        {"centos-5 centos-5", "centos-5", " centos-5"},
        {"centos-5-x86_64", "centos-5", "centos-5-x86_64"},
        {"xa a", "a", "xa "},
        {"ab", "b", "ab"},
        {"", "a", ""},
        {"a", "", "a"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.list) + " - " + c.name);
        std::string list = c.list;
        remove_cache_word(&list, c.name);
        EXPECT_EQ(list, c.after);
    }
}

TEST(Restore, KqcacheLine) {
    EXPECT_EQ(kqcache_line("a b", true), "KQCACHE=\"a b\"\n");
    EXPECT_EQ(kqcache_line(" b", false), "\nKQCACHE=\" b\"\n");
}

}  // namespace
