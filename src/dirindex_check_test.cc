/*
 * Tests dirindex_check on the helpers' hand-built index by spoiling bytes at known offsets of
 * HandIndex(). Each check runs with stderr captured at a chosen debug level and compares the
 * return code, the exact FATAL or WARNING line, and the entries left in the global index. The
 * fixture resets the debug level and the index state around each test, because a check that drops
 * nothing leaves its entries loaded. Further tests cover the empty index, the 256-byte name bound,
 * every truncated prefix and dropping entries whose file is missing below an area root.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "src/dirindex.h"
#include "src/dirindex_testing.h"
#include "testing/test_util.h"

namespace {

using kqfs_test::Bytes;
using kqtest::CaptureFd;
using kqfs_test::Check;
using kqfs_test::HandIndex;
using kqfs_test::LoadedNames;
using kqfs_test::Put32;
using kqtest::TempDir;

class DirindexCheckTest : public ::testing::Test {
  protected:
    void SetUp() override { debug_init(0, nullptr, nullptr); }
    void TearDown() override {
        dirindex_reset();
        debug_init(0, nullptr, nullptr);
    }

    // Runs the check at `level` and returns what it printed.
    std::string CheckPrinting(const Bytes &b, int level, int *result) {
        // The level is set before the capture starts and goes back to 0 after, so only this call
        // prints; FATAL lines appear from level 2, while warnings and the listing appear at 4.
        kqfsutil_debug_level = level;
        CaptureFd err(2);
        *result = Check(b);
        std::string printed = err.Finish();
        kqfsutil_debug_level = 0;
        return printed;
    }

    TempDir dir_;
};

TEST_F(DirindexCheckTest, LoadsTheHandBuiltIndex) {
    ASSERT_EQ(0, Check(HandIndex()));
    EXPECT_EQ(LoadedNames(), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(3u, tot);
    EXPECT_EQ(1u, dtot);
    ASSERT_NE(nullptr, dlist->next);
    EXPECT_EQ(nullptr, dlist->link);
    // The two entries with one link string share one pool node.
    EXPECT_EQ(dlist->next->link, dlist->next->next->link);
    ASSERT_NE(nullptr, pool);
    EXPECT_STREQ(kqfs_test::kLink, pool->str);
    EXPECT_EQ(nullptr, pool->next);
    EXPECT_EQ(67u, dlist->next->ino);
    // Type 4 is the directory c, the one entry counted in dtot.
    EXPECT_EQ(4, dlist_end->type);
    // Only type, inode, name and link reach dirindex_add, so the file's LAST_IN_BUCKET, EOF and
    // VISITED bits are not carried over.
    EXPECT_EQ(0, dlist_end->flags);  // flags are not loaded
}

// Each way of breaking the hand-built index, with the FATAL line it must
// give at level 2.
TEST_F(DirindexCheckTest, RejectsEveryFatalCase) {
    // The one-bucket index ends at 104. A start of 104 is past the end, a prime of 30 puts the
    // table end at 20 + 120 = 140, and a slot of 96 leaves 8 of a dentry's 16 bytes. Likewise, c's
    // reclen of 24 ends at 108 and c's namelen of 8 needs 84 + 16 + 12 = 112 bytes.
    struct Case {
        const char *what;
        std::function<void(Bytes *)> spoil;
        const char *line;
    };
    // Offsets in HandIndex(1): a at 24, b at 44, b's record at 64, c at 84.
    const Case cases[] = {
        {"signature", [](Bytes *b) { Put32(b, 0, 0x402DE118); },
         "FATAL: wrong signature 'index' 402de118\n"},
        {"zero prime", [](Bytes *b) { Put32(b, 12, 0); }, "FATAL: zero hash prime 'index'\n"},
        {"start after EOF", [](Bytes *b) { Put32(b, 4, 104); },
         "FATAL: start index is after EOF\n"},
        {"start in table", [](Bytes *b) { Put32(b, 4, 22); },
         "FATAL: start points inside hash table\n"},
        {"table after EOF", [](Bytes *b) { Put32(b, 12, 30); }, "FATAL: hash table is after EOF\n"},
        {"bucket before start", [](Bytes *b) { Put32(b, 20, 8); },
         "FATAL: hash points to nowhere\n"},
        {"bucket after EOF", [](Bytes *b) { Put32(b, 20, 200); },
         "FATAL: hash points to nowhere\n"},
        {"chain runs off", [](Bytes *b) { (*b)[85] = 0; }, "FATAL: hash points to nowhere\n"},
        {"truncated dentry", [](Bytes *b) { Put32(b, 20, 96); }, "FATAL: truncated dentry\n"},
        {"flag bits", [](Bytes *b) { (*b)[25] = 0x04; }, "FATAL: hash buckets cross\n"},
        {"reclen small", [](Bytes *b) { Put32(b, 28, 12); }, "FATAL: bad reclen\n"},
        {"reclen large", [](Bytes *b) { Put32(b, 28, 4100); }, "FATAL: bad reclen\n"},
        {"reclen past EOF", [](Bytes *b) { Put32(b, 88, 24); }, "FATAL: bad reclen\n"},
        {"namelen 257", [](Bytes *b) { (*b)[26] = 1, (*b)[27] = 1; },
         "FATAL: bad namelen 257 for index\n"},
        {"name past EOF", [](Bytes *b) { (*b)[86] = 8; }, "FATAL: bad namelen 8 for index\n"},
        {"link into hash", [](Bytes *b) { Put32(b, 56, 20); }, "FATAL: link 20 points to hash\n"},
        {"link forward", [](Bytes *b) { Put32(b, 36, 64); }, "FATAL: link points forward\n"},
        // Entry "a" taken out of the chain: only the sequential walk sees it.
        {"sequential truncation",
         [](Bytes *b) {
             // Pointing the slot at b leaves a unvisited, so a's reclen of 8 is met only by
             // entries(), which reports truncation instead of a bad reclen.
             Put32(b, 20, 44);
             Put32(b, 28, 8);
         },
         "FATAL: truncated...\n"},
        {"name with slash", [](Bytes *b) { (*b)[40] = '/'; }, "FATAL: bad name in dentry at 24\n"},
        {"name ..",
         [](Bytes *b) {
             (*b)[26] = 2;
             (*b)[40] = '.', (*b)[41] = '.';
         },
         "FATAL: bad name in dentry at 24\n"},
        {"name without NUL", [](Bytes *b) { (*b)[41] = 'x'; }, "FATAL: bad name in dentry at 24\n"},
        {"link with ..", [](Bytes *b) { memcpy(b->data() + 76, "../", 3); },
         "FATAL: bad link 64\n"},
        {"link not magic", [](Bytes *b) { (*b)[68] = 'x'; }, "FATAL: bad link 64\n"},
        {"link record past EOF", [](Bytes *b) { Put32(b, 64, 1000); }, "FATAL: bad link 64\n"},
    };
    // Each case starts from a fresh HandIndex() and runs twice: at level 2 it must print exactly
    // its line, at level 1 nothing, and both runs return -2.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes b = HandIndex();
        c.spoil(&b);
        int result = 0;
        std::string printed = CheckPrinting(b, 2, &result);
        EXPECT_EQ(-2, result);
        EXPECT_EQ(c.line, printed);
        // Silent below level 2.
        EXPECT_EQ("", CheckPrinting(b, 1, &result));
        EXPECT_EQ(-2, result);
    }
}

// Two buckets put the table end at 28. Setting the second slot, at 24, to c's offset 88 makes c
// reachable from two chains, and the walk that meets it second finds the visit mark.
TEST_F(DirindexCheckTest, EntryReachedFromTwoBucketsIsRejected) {
    Bytes b = HandIndex(2);  // a at 28, c at 88
    ASSERT_EQ(0, Check(b));
    Put32(&b, 24, 88);
    int result = 0;
    EXPECT_EQ("FATAL: hash buckets cross\n", CheckPrinting(b, 2, &result));
    EXPECT_EQ(-2, result);
}

// Warnings leave the result at 0; each is searched for in the level-4 output, which also holds the
// entry listing.
TEST_F(DirindexCheckTest, AdvisoryWarnings) {
    struct Case {
        const char *what;
        std::function<void(Bytes *)> change;
        const char *line;
    };
    const Case cases[] = {
        {"checksum", [](Bytes *b) { (*b)[16] ^= 1; }, "WARNING: wrong checksum 'index'\n"},
        // "a" out of the chain (reached only by the sequential walk).
        {"not in hash", [](Bytes *b) { Put32(b, 20, 44); }, "WARNING: dentry is not in hash\n"},
        {"last not EOF", [](Bytes *b) { (*b)[85] = 1; }, "WARNING: last dentry is not EOF\n"},
        {"EOF in the middle", [](Bytes *b) { (*b)[25] = 2; }, "WARNING: EOF is in the middle\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes b = HandIndex();
        c.change(&b);
        // Recomputing the checksum after each change keeps the checksum warning out of the other
        // cases.
        if (c.change != nullptr && std::string(c.what) != "checksum") kqfs_test::FixChecksum(&b);
        int result = -9;
        std::string printed = CheckPrinting(b, 4, &result);
        EXPECT_EQ(0, result);
        EXPECT_NE(std::string::npos, printed.find(c.line)) << printed;
    }
}

// At level 4 each loaded entry prints in file order as its type letter, a tab and its name,
// followed by link/name for linked entries.
TEST_F(DirindexCheckTest, EntryListingAtLevelFour) {
    int result = -9;
    std::string printed = CheckPrinting(HandIndex(), 4, &result);
    EXPECT_EQ(0, result);
    EXPECT_EQ(
        "-\ta\n"
        "-\tb -> ////tpl/pkg/usr/b\n"
        "d\tc -> ////tpl/pkg/usr/c\n",
        printed);
}

// Writing the zero slot at 20 gives the 24 bytes that one bucket needs. With start left at 0,
// header() only warns of an empty dir and entries() never runs.
TEST_F(DirindexCheckTest, EmptyIndexIsValid) {
    Bytes b;
    Put32(&b, 0, DIRINDEX_SIGNATURE);
    Put32(&b, 12, 1);
    Put32(&b, 20, 0);
    kqfs_test::FixChecksum(&b);
    EXPECT_EQ(0, Check(b));
    EXPECT_EQ(0u, tot);
    EXPECT_EQ(nullptr, dlist);
}

TEST_F(DirindexCheckTest, NameOf256BytesAcceptedAnd257Rejected) {
    for (size_t len : {size_t{256}, size_t{257}}) {
        SCOPED_TRACE(len);
        dirindex_reset();
        std::string name(len, 'n');
        // dirindex_add takes the 257-byte name too, so the written index holds it and only the
        // check's namelen bound rejects it.
        dirindex_add(8, 2, name.c_str(), name.size(), nullptr, 0);
        Bytes b = kqfs_test::Written();
        ASSERT_FALSE(b.empty());
        int result = 0;
        std::string printed = CheckPrinting(b, 2, &result);
        if (len == 256) {
            EXPECT_EQ(0, result);
            EXPECT_EQ(LoadedNames(), std::vector<std::string>{name});
        } else {
            EXPECT_EQ(-2, result);
            EXPECT_EQ("FATAL: bad namelen 257 for index\n", printed);
        }
    }
}

// Every prefix of a valid index is judged without reading past its end
// (the sanitizer run makes a read past the buffer fail the test).
TEST_F(DirindexCheckTest, EveryTruncationIsJudgedSafely) {
    // With one and with three buckets, every proper prefix must give -2 and only the full index 0.
    for (uint32_t buckets : {1u, 3u}) {
        Bytes full = HandIndex(buckets);
        for (size_t len = 0; len <= full.size(); len++) {
            SCOPED_TRACE(len);
            // Exactly `len` bytes of heap, so that any overrun is caught.
            std::vector<unsigned char> part(full.begin(), full.begin() + static_cast<long>(len));
            // Asks for capacity equal to the length, so any read past the prefix leaves the
            // allocation.
            part.shrink_to_fit();
            // The empty prefix passes a null buffer, which header() rejects by its length before
            // reading.
            int result = dirindex_check("index", part.empty() ? nullptr : part.data(), part.size(),
                                        nullptr, nullptr);
            EXPECT_EQ(len == full.size() ? 0 : -2, result);
        }
    }
}

// Only b's file exists, so c is dropped. Without output the check returns 1 and leaves a and b
// loaded. With output the rest is written and the state reset. That written index then checks with
// nothing dropped, giving 0 and no output file.
TEST_F(DirindexCheckTest, AreaRootDropsLostEntriesAndWritesTheRest) {
    // b's file exists below the area root, c's does not.
    std::string root = dir_ / "area";
    std::filesystem::create_directories(root + "/tpl/pkg/usr");
    std::ofstream(root + "/tpl/pkg/usr/b") << "b";
    kqfsutil_debug_level = 2;
    CaptureFd err(2);
    EXPECT_EQ(1, Check(HandIndex(), nullptr, root.c_str()));
    EXPECT_EQ(LoadedNames(), (std::vector<std::string>{"a", "b"}));
    std::string output = dir_ / "out";
    EXPECT_EQ(1, Check(HandIndex(), output.c_str(), root.c_str()));
    std::string printed = err.Finish();
    EXPECT_NE(std::string::npos,
              printed.find("Lost link in 'dirindex' " + root + "/tpl/pkg/usr/c\n"));
    // The written rest is a valid index of the two entries, and the state
    // was reset.
    EXPECT_EQ(nullptr, dlist);
    Bytes written;
    std::string data = kqtest::ReadFile(output);
    written.assign(data.begin(), data.end());
    EXPECT_EQ(0, Check(written, nullptr, root.c_str()));
    EXPECT_EQ(LoadedNames(), (std::vector<std::string>{"a", "b"}));
    // Nothing lost: 0, and the output is not touched.
    EXPECT_EQ(0, Check(written, (dir_ / "untouched").c_str(), root.c_str()));
    EXPECT_NE(0, access((dir_ / "untouched").c_str(), F_OK));
}

}  // namespace
