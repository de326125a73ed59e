#include "src/hash.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Values worked out from the algorithm's definition with a separate
// calculation (12-byte blocks, little-endian words, length added into c,
// tail bytes 0-3 into a, 4-7 into b, 8-10 into c above its low byte).
TEST(HashTest, KnownValues) {
    struct Case {
        std::string key;
        uint32_t initval;
        uint32_t expected;
    };
    const Case cases[] = {
        {"", 0, 0xbd49d10d},
        {"", 1, 0x6ddfb8c9},
        {"a", 0, 0x29eec818},
        {"abcdefghijkl", 0, 0x0b1b3ea5},                     // one whole block, empty tail
        {"Four score and seven years ago", 0, 0x50f2424b},  // two blocks and a 6-byte tail
        {"Four score and seven years ago", 1, 0x89deae7e},
        {std::string("\xff\x80\x7f\x00\xfe", 5), 0, 0xdf2f25ea},  // bytes taken as unsigned
        {"etc/init.d/network", 0x9e3779b9, 0xb09148bc},           // 12 + 6, tail reaching b
        {"hello world", 0, 0x1aa919e6},                           // 11-byte tail reaching c
        {"0123456789abcdefghijklmnopq", 0, 0x67e335dc},           // 24 + 3
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("key '" + c.key + "' initval " + std::to_string(c.initval));
        EXPECT_EQ(lookup2_hash(c.key.data(), c.key.size(), c.initval), c.expected);
    }
}

}  // namespace
