#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "src/dirindex.h"
#include "src/dirindex_testing.h"
#include "testing/test_util.h"

namespace {

using kqfs_test::Bytes;
using kqfs_test::Check;
using kqfs_test::Get32;
using kqfs_test::LoadedNames;
using kqtest::TempDir;
using kqfs_test::Written;

class DirindexWriteTest : public ::testing::Test {
  protected:
    void SetUp() override {
        debug_init(0, nullptr, nullptr);
        dirindex_reset();
    }
    void TearDown() override {
        dirindex_reset();
        debug_init(0, nullptr, nullptr);
    }

    // Writes the state to dir_/name.
    void WriteFile(const std::string &name) {
        int fd = open((dir_ / name).c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(0, dirindex_write(fd));
        close(fd);
    }

    TempDir dir_;
};

// The writer lays out exactly the bytes built by hand: header, one bucket,
// the shared link record after the first name that uses it.
TEST_F(DirindexWriteTest, WritesTheHandBuiltBytes) {
    kqfs_test::HandState();
    Bytes written = Written();
    EXPECT_EQ(kqfs_test::HandIndex(1), written);
    // One record for the two entries with the same link string.
    std::string text(written.begin(), written.end());
    EXPECT_EQ(text.find(kqfs_test::kLink), text.rfind(kqfs_test::kLink));
    EXPECT_EQ(Get32(written, 56), Get32(written, 96));  // b's and c's link
}

TEST_F(DirindexWriteTest, BucketFunction) {
    struct Case {
        const char *name;
        uint32_t buckets;
        uint32_t expected;
    };
    const Case cases[] = {
        {"abcd", 1019, 60},   // one word: h = 0x64636261
        {"abcde", 251, 170},  // a word and one byte
        {"\xff", 251, 122},   // the byte widened signed: h = 0xFFFFFFFF
        {"a\xe9", 1019, 1001}, {"anything", 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.expected, dirindex_bucket(c.name, strlen(c.name), c.buckets));
    }
}

TEST_F(DirindexWriteTest, BucketCountFollowsTheNumberOfEntries) {
    struct Case {
        uint32_t entries;
        uint32_t buckets;
    };
    for (Case c : {Case{0, 1}, Case{7, 1}, Case{8, 251}, Case{255, 251}, Case{256, 1019}}) {
        SCOPED_TRACE(c.entries);
        dirindex_reset();
        for (uint32_t i = 0; i < c.entries; i++) {
            std::string name = "file" + std::to_string(i);
            dirindex_add(8, 2 * i, name.c_str(), name.size(), nullptr, 0);
        }
        Bytes b = Written();
        ASSERT_GE(b.size(), 24u);
        EXPECT_EQ(c.buckets, Get32(b, 12));
        EXPECT_EQ(c.entries == 0 ? 0u : 20 + 4 * c.buckets, Get32(b, 4));  // start
        if (c.entries == 0) {
            EXPECT_EQ(24u, b.size());
        }
        ASSERT_EQ(0, Check(b));
        EXPECT_EQ(c.entries, tot);
    }
}

TEST_F(DirindexWriteTest, PageRule) {
    struct Case {
        uint32_t offset, size, placed;
    };
    const Case cases[] = {
        {4000, 96, 4000},  // ends exactly at the page end
        {4000, 100, 4096}, {4096, 4096, 4096}, {8188, 8, 8192}, {24, 20, 24},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.offset);
        EXPECT_EQ(c.placed, dirindex_place(c.offset, c.size));
    }
    EXPECT_EQ(36u, dirindex_entry_size(1, true, 11));  // 16 + 4 + 4 + 12
    EXPECT_EQ(16u + 260, dirindex_entry_size(256, false, 0));

    // Entries of 16 + 204 bytes, most of them with a link record, cross
    // many page ends: none may straddle one, and the gaps are zero bytes.
    for (int i = 0; i < 60; i++) {
        std::string name(200, static_cast<char>('a' + i % 26));
        name += std::to_string(i);
        std::string link = "////tpl/" + std::to_string(i % 7);
        dirindex_add(8, 2 * i + 1, name.c_str(), name.size(), link.c_str(), link.size());
    }
    Bytes b = Written();
    ASSERT_EQ(0, Check(b));
    EXPECT_EQ(60u, tot);
    int gaps = 0;
    for (uint32_t off = Get32(b, 4); off < b.size();) {
        uint32_t namelen = b[off + 2] | b[off + 3] << 8;
        uint32_t size = 16 + ((namelen + 4) & ~3u);
        uint32_t link = Get32(b, off + 12);
        if (link > off) size += 4 + ((Get32(b, link) + 4) & ~3u);  // its own record
        EXPECT_EQ(off / 4096, (off + size - 1) / 4096) << off;
        uint32_t next = off + Get32(b, off + 4);
        if (next > off + size) {
            gaps++;
            EXPECT_EQ(0u, next % 4096);
            EXPECT_TRUE(std::all_of(b.begin() + off + size, b.begin() + next,
                                    [](unsigned char x) { return x == 0; }));
        }
        off = next;
    }
    EXPECT_GT(gaps, 2);
}

TEST_F(DirindexWriteTest, EntryLargerThanAPageIsRefused) {
    std::string link = "////" + std::string(4000, 'l');
    std::string name(200, 'n');
    dirindex_add(8, 3, name.c_str(), name.size(), link.c_str(), link.size());
    kqfsutil_debug_level = 1;
    kqtest::CaptureFd err(2);
    int fd = open((dir_ / "index").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(-1, dirindex_write(fd));
    close(fd);
    EXPECT_EQ("too long entry '" + name + "'\n", err.Finish());
    EXPECT_EQ("", kqtest::ReadFile(dir_ / "index"));
}

TEST_F(DirindexWriteTest, LinksComeInFileOrder) {
    std::vector<std::string> names;
    for (int i = 0; i < 20; i++) names.push_back("entry" + std::to_string(i));
    for (const std::string &name : names) {
        bool linked = name.back() != '3';  // entry3 and entry13 have no link
        const char *link = linked ? "////tpl/d" : nullptr;
        dirindex_add(8, 5, name.c_str(), name.size(), link, linked ? 9 : 0);
    }
    WriteFile("index");
    // File order is bucket order (251 buckets), and addition order within a
    // bucket.
    std::vector<std::string> expected;
    std::stable_sort(names.begin(), names.end(), [](const std::string &a, const std::string &b) {
        return dirindex_bucket(a.data(), a.size(), 251) < dirindex_bucket(b.data(), b.size(), 251);
    });
    for (const std::string &name : names) {
        if (name.back() != '3') expected.push_back("////tpl/d/" + name);
    }
    char **links = read_dirindex_links((dir_ / "index").c_str());
    ASSERT_NE(nullptr, links);
    std::vector<std::string> got;
    for (char **p = links; *p != nullptr; p++) got.push_back(*p);
    free_dirindex_links(links);
    EXPECT_EQ(expected, got);
    EXPECT_EQ(nullptr, dlist);  // the state is reset after reading
}

TEST_F(DirindexWriteTest, ReadingLinks) {
    WriteFile("empty");  // no entries
    char **links = read_dirindex_links((dir_ / "empty").c_str());
    ASSERT_NE(nullptr, links);
    EXPECT_EQ(nullptr, links[0]);
    free_dirindex_links(links);

    kqfs_test::HandState();
    WriteFile("hand");
    ASSERT_EQ(0, symlink((dir_ / "hand").c_str(), (dir_ / "link").c_str()));
    ASSERT_EQ(0, mkfifo((dir_ / "fifo").c_str(), 0644));
    std::ofstream(dir_ / "bad") << "not an index at all";
    // A link to an index, a FIFO, a missing file and a bad index give null.
    for (const char *name : {"link", "fifo", "missing", "bad"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(nullptr, read_dirindex_links((dir_ / name).c_str()));
    }
    links = read_dirindex_links((dir_ / "hand").c_str());
    ASSERT_NE(nullptr, links);
    EXPECT_STREQ("////tpl/pkg/usr/b", links[0]);
    EXPECT_STREQ("////tpl/pkg/usr/c", links[1]);
    EXPECT_EQ(nullptr, links[2]);
    free_dirindex_links(links);
}

}  // namespace
