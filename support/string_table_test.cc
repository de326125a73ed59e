/*
 * Tests the text hash against fixed values, and the table's lookup, replacement, removal and
 * cursor behaviour. Iteration orders are pinned for 17, 1024 and 1 buckets, so any change to
 * stringHash or to head insertion shows up as a changed order.
 */
#include "support/string_table.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(StringHash, KnownValues) {
    // For "ab", h is 97 after the first byte, then 97*16 + 98 = 1650 = 0x672. No bit from 28 to 31
    // is set, so nothing is folded.
    struct Case {
        const char *key;
        uint64_t hash;
    } cases[] = {
        {"", 0},
        {"a", 97},
        {"ab", 0x672},
        {"abcdefgh", 0x89abaa8},
        {"/usr/lib/libc.so.6", 0x9dfa786},
        {"vc-cache-0001", 0x223a4d1},
        {"caf\xc3\xa9", 0x6971d9},
        // Bytes of 0x80 and up count as negative and leave high bits set.
        {"\xff", 0xffffffff0fffff0full},
        {"\xc3\xb1", 0xfffffff00ffff211ull},
        {"\xc3\xa9t\xc3\xa9", 0xffff00000f23fe29ull},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(stringHash(c.key, strlen(c.key)), c.hash);
    }
    // The explicit length makes the bytes after an embedded NUL count, so a, NUL, b hashes
    // differently from a alone.
    EXPECT_EQ(stringHash("a\0b", 3), stringHash("a\0b", 3));
    EXPECT_NE(stringHash("a\0b", 3), stringHash("a", 1));
}

std::vector<std::string> Keys(const StringTable *table) {
    std::vector<std::string> keys;
    StringTableCursor cursor;
    for (StringTableCursor *c = stringTableFirst(table, &cursor); c != nullptr;
         c = stringTableNext(table, c)) {
        keys.push_back(stringTableKey(c));
        // Each visited entry's value must agree with a lookup of its key.
        EXPECT_EQ(stringTableValue(c), stringTableGet(table, stringTableKey(c)));
    }
    // After the loop, stringTableNext must have marked the cursor over, with index -1 and no
    // entry.
    EXPECT_EQ(cursor.index, -1);
    EXPECT_EQ(cursor.entry, nullptr);
    return keys;
}

TEST(StringTable, IterationOrderFollowsBucketsAndInsertion) {
    const std::vector<std::string> inserted = {"alpha", "beta",  "gamma",         "delta",
                                               "epsilon", "zeta", "\xc3\xa9t\xc3\xa9", "eta",
                                               "theta", "iota",  "\xc3\xbc" "ber", "kappa"};
    // With one bucket every key shares a single chain, so the order is the exact reverse of
    // insertion. With more buckets, the bucket index decides the order first.
    struct Case {
        int buckets;
        std::vector<std::string> order;
    } cases[] = {
        {17,
         {"gamma", "beta", "delta", "iota", "kappa", "\xc3\xa9t\xc3\xa9", "\xc3\xbc" "ber",
          "theta", "alpha", "zeta", "epsilon", "eta"}},
        {1024,
         {"gamma", "theta", "eta", "zeta", "beta", "\xc3\xa9t\xc3\xa9", "iota", "alpha",
          "\xc3\xbc" "ber", "epsilon", "kappa", "delta"}},
        {1,
         {"kappa", "\xc3\xbc" "ber", "iota", "theta", "eta", "\xc3\xa9t\xc3\xa9", "zeta",
          "epsilon", "delta", "gamma", "beta", "alpha"}},
    };
    // values gives each key a distinct address to store and check.
    std::vector<int> values(inserted.size());
    for (const Case &c : cases) {
        SCOPED_TRACE("buckets " + std::to_string(c.buckets));
        StringTable *table = stringTableNew(c.buckets);
        for (size_t i = 0; i < inserted.size(); i++) {
            stringTableSet(table, inserted[i].c_str(), &values[i]);
        }
        EXPECT_EQ(Keys(table), c.order);
        for (size_t i = 0; i < inserted.size(); i++) {
            EXPECT_EQ(stringTableGet(table, inserted[i].c_str()), &values[i]) << inserted[i];
        }
        stringTableFree(table);
    }
}

TEST(StringTable, OneBucketIsIteratedNewestFirst) {
    // k11, k22, k33 and k44 all fall into bucket 5 of 17.
    StringTable *table = stringTableNew(17);
    int v[4];
    // stringHash of k11 is 107*256 + 49*16 + 49 = 28225, and 28225 % 17 = 5. The other three keys
    // also leave 5.
    stringTableSet(table, "k11", &v[0]);
    stringTableSet(table, "k22", &v[1]);
    stringTableSet(table, "k33", &v[2]);
    stringTableSet(table, "k44", &v[3]);
    EXPECT_EQ(Keys(table), (std::vector<std::string>{"k44", "k33", "k22", "k11"}));
    StringTableCursor cursor;
    ASSERT_NE(stringTableFirst(table, &cursor), nullptr);
    // Every entry is in bucket 5, so the first cursor position is there.
    EXPECT_EQ(cursor.index, 5);

    // Removing from the middle, the head and the tail of the chain.
    EXPECT_EQ(stringTableRemove(table, "k22"), &v[1]);
    // Once k22 is gone from the middle, k44 is the chain head, so its removal goes through the
    // bucket pointer itself.
    EXPECT_EQ(stringTableRemove(table, "k44"), &v[3]);
    EXPECT_EQ(Keys(table), (std::vector<std::string>{"k33", "k11"}));
    // k11 is the tail, so the next pointer of the entry before it becomes nullptr.
    EXPECT_EQ(stringTableRemove(table, "k11"), &v[0]);
    EXPECT_EQ(Keys(table), (std::vector<std::string>{"k33"}));
    stringTableFree(table);
}

TEST(StringTable, SetTwiceKeepsOneEntryWithTheSecondValue) {
    StringTable *table = stringTableNew(17);
    int first = 1, second = 2;
    std::string key = "/usr/bin/perl";
    stringTableSet(table, key.c_str(), &first);
    key[1] = 'X';  // the table keeps its own copy of the key
    // The second Set finds the existing entry and only replaces its value, leaving a single entry.
    stringTableSet(table, "/usr/bin/perl", &second);
    EXPECT_EQ(stringTableGet(table, "/usr/bin/perl"), &second);
    EXPECT_EQ(stringTableGet(table, key.c_str()), nullptr);
    EXPECT_EQ(Keys(table), (std::vector<std::string>{"/usr/bin/perl"}));
    stringTableFree(table);
}

TEST(StringTable, AbsentKeysAndExhaustedCursors) {
    StringTable *table = stringTableNew(17);
    // The cursor starts with stale values to show that stringTableFirst overwrites them on an
    // empty table.
    StringTableCursor cursor = {3, nullptr};
    EXPECT_EQ(stringTableFirst(table, &cursor), nullptr);
    EXPECT_EQ(cursor.index, -1);
    EXPECT_EQ(stringTableGet(table, "none"), nullptr);
    EXPECT_EQ(stringTableRemove(table, "none"), nullptr);

    int value = 7;
    stringTableSet(table, "one", &value);
    EXPECT_EQ(stringTableRemove(table, "other"), nullptr);
    EXPECT_EQ(stringTableGet(table, "one"), &value);

    ASSERT_EQ(stringTableFirst(table, &cursor), &cursor);
    EXPECT_EQ(stringTableValue(&cursor), &value);
    // Once the cursor is over, further calls to Next keep returning nullptr without touching the
    // table.
    EXPECT_EQ(stringTableNext(table, &cursor), nullptr);
    EXPECT_EQ(stringTableNext(table, &cursor), nullptr);
    EXPECT_EQ(stringTableNext(table, &cursor), nullptr);
    EXPECT_EQ(stringTableNext(table, nullptr), nullptr);
    // The finished cursor has no entry, so its value reads as nullptr.
    EXPECT_EQ(stringTableValue(&cursor), nullptr);
    EXPECT_EQ(stringTableValue(nullptr), nullptr);
    stringTableFree(table);
}

TEST(StringTable, BucketCountBelowOneStillWorks) {
    // A bucket count of 0 is raised to 1, so the key still has a chain to go into.
    StringTable *table = stringTableNew(0);
    int value = 1;
    stringTableSet(table, "key", &value);
    EXPECT_EQ(stringTableGet(table, "key"), &value);
    stringTableFree(table);
}

}  // namespace
