// The run's digest memo: exact stamps only, removal under collisions, the
// bound, and the cache file of a settled group.
#include "cache/digest_memo.h"

#include <sys/stat.h>

#include <cstring>
#include <map>
#include <random>
#include <tuple>

#include <gtest/gtest.h>

namespace {

// Defaults give size 10, mtime 1, ctime 1 and device 7, so each test can change one field and keep
// the other four equal to those of Stamp(ino).
FileStamp Stamp(uint64_t ino, int64_t size = 10, int64_t mtime = 1, int64_t ctime = 1, uint64_t dev = 7) {
    return FileStamp{dev, ino, size, mtime, ctime};
}

// Byte i is seed * 31 + i cut to a byte: seed 1 gives 31, 32, 33 and so on, a pattern that memcmp
// can check after a take.
void Digest(uint64_t seed, unsigned char out[kMd5DigestSize]) {
    for (size_t i = 0; i < kMd5DigestSize; i++) out[i] = static_cast<unsigned char>(seed * 31 + i);
}

TEST(DigestMemoTest, TakesOnlyTheExactStampAndForgetsTheFile) {
    DigestMemo memo;
    unsigned char d[kMd5DigestSize], out[kMd5DigestSize];
    CacheTwin twin;
    bool has_twin = true;
    Digest(1, d);
    ASSERT_TRUE(memo.put(Stamp(5), d, 0));

    // Each field of the stamp counts; a miss on the same file forgets it.
    const FileStamp others[] = {Stamp(5, 11), Stamp(5, 10, 2), Stamp(5, 10, 1, 2)};
    // The stamp is put again each round because the failed take of the previous round removed it;
    // size 0 after the miss shows that a take with the same device and inode but another size,
    // mtime or ctime forgets the file.
    for (const FileStamp &other : others) {
        ASSERT_TRUE(memo.put(Stamp(5), d, 0));
        EXPECT_FALSE(memo.take(other, out, &twin, &has_twin));
        EXPECT_EQ(memo.size(), 0u);
    }
    ASSERT_TRUE(memo.put(Stamp(5), d, 0));
    // Another device means another file, so this miss removes nothing and the entry for device 7
    // stays.
    EXPECT_FALSE(memo.take(Stamp(5, 10, 1, 1, 8), out, &twin, &has_twin));  // another device
    EXPECT_EQ(memo.size(), 1u);
    ASSERT_TRUE(memo.take(Stamp(5), out, &twin, &has_twin));
    EXPECT_EQ(memcmp(out, d, sizeof d), 0);
    // has_twin started true, so false here shows that the take wrote it for a file put in group 0.
    EXPECT_FALSE(has_twin);
    // The first successful take removed the entry, so the same stamp now misses.
    EXPECT_FALSE(memo.take(Stamp(5), out, &twin, &has_twin));
}

// Many files put and taken in random order stay reachable across the
// removals (linear probing with moves back into holes).
TEST(DigestMemoTest, AgreesWithAMapUnderRandomUse) {
    DigestMemo memo;
    std::map<uint64_t, uint64_t> expected;  // ino -> digest seed
    std::mt19937_64 random(42);
    unsigned char d[kMd5DigestSize], out[kMd5DigestSize];
    CacheTwin twin;
    bool has_twin;
    // 60000 steps over 20000 inodes, about two in three of them puts; at most 20000 entries stay
    // well below three quarters of kMemoMaxSlots, so every put must succeed.
    for (int step = 0; step < 60000; step++) {
        uint64_t ino = random() % 20000;
        if (random() % 3 != 0) {
            Digest(ino + step, d);
            ASSERT_TRUE(memo.put(Stamp(ino), d, 0));
            // A put on an inode already present replaces its digest, which the map mirrors by
            // overwriting the seed.
            expected[ino] = ino + step;
        } else {
            bool present = expected.count(ino) != 0;
            // The take must succeed exactly when the map holds the inode, and its digest must be
            // the one of the last put.
            ASSERT_EQ(memo.take(Stamp(ino), out, &twin, &has_twin), present) << "step " << step;
            if (present) {
                Digest(expected[ino], d);
                ASSERT_EQ(memcmp(out, d, sizeof d), 0) << "step " << step;
                expected.erase(ino);
            }
        }
        // Checking the count at every step catches a removal that loses a moved entry or leaves a
        // copy behind.
        ASSERT_EQ(memo.size(), expected.size());
    }
    for (const auto &[ino, seed] : expected) {
        Digest(seed, d);
        ASSERT_TRUE(memo.take(Stamp(ino), out, &twin, &has_twin)) << ino;
        EXPECT_EQ(memcmp(out, d, sizeof d), 0);
    }
    EXPECT_EQ(memo.size(), 0u);
}

TEST(DigestMemoTest, StopsAtItsBoundAndTakesAgainAfterARemoval) {
    DigestMemo memo;
    unsigned char d[kMd5DigestSize], out[kMd5DigestSize];
    CacheTwin twin;
    bool has_twin;
    Digest(3, d);
    uint64_t stored = 0;
    while (memo.put(Stamp(stored), d, 0)) stored++;
    // Three quarters of 65536 slots is 49152 distinct stamps.
    EXPECT_EQ(stored, kMemoMaxSlots * 3 / 4);
    EXPECT_FALSE(memo.has_room());
    // Stamp(0) is already present, so the put replaces it in place and succeeds though has_room is
    // false.
    EXPECT_TRUE(memo.put(Stamp(0), d, 0));  // a known file is still updated
    // Taking one entry frees a slot, so has_room turns true again and a new stamp can be stored.
    ASSERT_TRUE(memo.take(Stamp(17), out, &twin, &has_twin));
    EXPECT_TRUE(memo.has_room());
    EXPECT_TRUE(memo.put(Stamp(stored), d, 0));
}

TEST(DigestMemoTest, GivesTheCacheFileOfASettledGroupOnly) {
    DigestMemo memo;
    unsigned char d[kMd5DigestSize], out[kMd5DigestSize];
    Digest(9, d);
    int settled = memo.open_group();
    int open = memo.open_group();
    ASSERT_GT(settled, 0);
    ASSERT_NE(settled, open);
    ASSERT_TRUE(memo.put(Stamp(1), d, settled));
    ASSERT_TRUE(memo.put(Stamp(2), d, open));
    struct stat cache_file;
    // Zeroed first so that st_mtim.tv_nsec is 0 and mtime_ns comes out as exactly 5 s.
    memset(&cache_file, 0, sizeof cache_file);
    cache_file.st_dev = 3;
    cache_file.st_ino = 99;
    cache_file.st_size = 10;
    cache_file.st_mtim.tv_sec = 5;
    memo.settle_group(settled, cache_file);

    CacheTwin twin;
    bool has_twin = false;
    ASSERT_TRUE(memo.take(Stamp(1), out, &twin, &has_twin));
    ASSERT_TRUE(has_twin);
    EXPECT_EQ(std::make_tuple(twin.dev, twin.ino, twin.size, twin.mtime_ns),
              std::make_tuple(uint64_t{3}, uint64_t{99}, int64_t{10}, int64_t{5000000000}));
    ASSERT_TRUE(memo.take(Stamp(2), out, &twin, &has_twin));
    // Stamp(2) belongs to a group that was never settled, so its take gives the digest but no
    // cache file.
    EXPECT_FALSE(has_twin);
}

}  // namespace
