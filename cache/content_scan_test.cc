// One reading for the digest and the byte comparison: the digest is the
// file's MD5 whatever the windows and peers, a difference anywhere is seen,
// and two files of equal MD5 but other bytes differ.
#include "cache/content_scan.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fd.h"
#include "support/mmap_window.h"
#include "testing/test_util.h"

namespace {

using kqtest::Md5CollidingBlock;
using kqtest::Pattern;
using kqtest::TempDir;
using kqtest::WriteFile;

// Every descriptor opened by a test stays in fds_ until the fixture ends, so the peers remain
// readable throughout a scan.
class ContentScanTest : public ::testing::Test {
 protected:
    int Open(const std::string &name, const std::string &content) {
        std::string path = dir_ / name;
        WriteFile(path, content);
        fds_.emplace_back(open(path.c_str(), O_RDONLY));
        return fds_.back().get();
    }
    // The reference digest comes from md5Fd over the first `size` bytes, independently of
    // scan_content's windows. The ASSERT here returns only from this helper.
    static void Md5Of(int fd, off_t size, unsigned char out[kMd5DigestSize]) {
        ASSERT_EQ(md5Fd(fd, out, size), 0);
    }

    TempDir dir_;
    std::vector<UniqueFd> fds_;
};

TEST_F(ContentScanTest, DigestAndComparisonOverWindowBoundaries) {
    struct Case {
        size_t size;
        int peers;
        long differ_at;  // -1: all peers equal; else peer 0 differs there
    };
    // 4194304 / 3 = 1398101 bytes; with two peers a window is 696320 bytes, so this needs three
    // windows, the last of 5461 bytes.
    const size_t two_windows = 2 * kScanMappedBytes / 3;  // beyond a window with two peers
    // 4097 puts the difference at the first byte of the second page. With eight peers (229376-byte
    // windows) 3 MiB + 7 differs at its last byte. With three peers (524288-byte windows) byte
    // 1048575 is the last byte of the second window.
    const Case cases[] = {
        {1, 0, -1},          {4096, 1, -1},        {4097, 1, 4096},      {kMapWindowSize + 1, 0, -1},
        {two_windows, 2, 0}, {two_windows, 2, -1}, {3 * 1048576 + 7, 8, 3 * 1048576 + 6},
        {3 * 1048576 + 7, 3, 1048575},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE("size " + std::to_string(c.size) + " peers " + std::to_string(c.peers) +
                     " differ at " + std::to_string(c.differ_at));
        // The seed changes with each case, so no two cases share their content.
        std::string content = Pattern(c.size, static_cast<unsigned>(n + 1));
        int fd = Open("c" + std::to_string(n), content);
        std::vector<ScanPeer> peers;
        for (int p = 0; p < c.peers; p++) {
            std::string other = content;
            // Only peer 0 gets a single flipped bit; the other peers stay identical to the
            // candidate.
            if (p == 0 && c.differ_at >= 0) other[static_cast<size_t>(c.differ_at)] ^= 1;
            std::string name = "p";
            name += std::to_string(n) + "_" + std::to_string(p);
            peers.push_back(ScanPeer{Open(name, other), PeerState::kSame, 0});
        }
        n++;
        DigestProgress progress;
        digest_start(&progress);
        // need_digest keeps the pass going to the end even after peer 0 differs, so the digest
        // must come out complete.
        ASSERT_EQ(scan_content(fd, static_cast<off_t>(c.size), &progress, true, peers.data(), c.peers), 0);
        unsigned char expected[kMd5DigestSize];
        Md5Of(fd, static_cast<off_t>(c.size), expected);
        ASSERT_TRUE(progress.complete);
        EXPECT_EQ(memcmp(progress.digest, expected, sizeof expected), 0);
        for (int p = 0; p < c.peers; p++) {
            PeerState want = p == 0 && c.differ_at >= 0 ? PeerState::kDiffer : PeerState::kSame;
            EXPECT_EQ(peers[static_cast<size_t>(p)].state, want) << "peer " << p;
        }
    }
}

// The two files have equal size and MD5 but different bytes: the scan must still mark the peer
// kDiffer and report the shared digest.
TEST_F(ContentScanTest, EqualMd5WithOtherBytesDiffers) {
    std::string suffix = Pattern(5000, 3);
    std::string a = Md5CollidingBlock(0) + suffix, b = Md5CollidingBlock(1) + suffix;
    ASSERT_NE(a, b);
    int fa = Open("a", a), fb = Open("b", b);
    unsigned char da[kMd5DigestSize], db[kMd5DigestSize];
    Md5Of(fa, static_cast<off_t>(a.size()), da);
    Md5Of(fb, static_cast<off_t>(b.size()), db);
    // Without a real collision the test would prove nothing, so it stops here.
    ASSERT_EQ(memcmp(da, db, sizeof da), 0) << "the pair must collide";

    ScanPeer peer{fb, PeerState::kSame, 0};
    DigestProgress progress;
    digest_start(&progress);
    ASSERT_EQ(scan_content(fa, static_cast<off_t>(a.size()), &progress, true, &peer, 1), 0);
    EXPECT_EQ(peer.state, PeerState::kDiffer);
    EXPECT_EQ(memcmp(progress.digest, da, sizeof da), 0);
}

// Without need for the digest the reading stops with the last equal peer;
// a later pass carries the digest on from where it stopped.
TEST_F(ContentScanTest, DigestCarriedAcrossPasses) {
    const size_t size = 3 * kMapWindowSize + 100;
    std::string content = Pattern(size, 7);
    std::string early = content;
    // The peer differs in the first window; with need_digest false the pass breaks after that
    // window, leaving done below size.
    early[10] ^= 1;
    int fd = Open("c", content);
    ScanPeer differing{Open("early", early), PeerState::kSame, 0};
    DigestProgress progress;
    digest_start(&progress);
    ASSERT_EQ(scan_content(fd, static_cast<off_t>(size), &progress, false, &differing, 1), 0);
    EXPECT_EQ(differing.state, PeerState::kDiffer);
    EXPECT_FALSE(progress.complete);
    EXPECT_LT(progress.done, static_cast<off_t>(size));

    // A peer that shrank below the length compares as different.
    std::string shorter = content.substr(0, size - 1);
    // Because a peer is equal, this pass restarts at offset 0 and feed skips what was fed before.
    // The equal peer keeps the pass running to the end, which completes the digest even though
    // need_digest is false. The one-byte-shorter peer fails to map in its last window and ends as
    // kDiffer.
    ScanPeer peers[2] = {{Open("same", content), PeerState::kSame, 0}, {Open("short", shorter), PeerState::kSame, 0}};
    ASSERT_EQ(scan_content(fd, static_cast<off_t>(size), &progress, false, peers, 2), 0);
    EXPECT_EQ(peers[0].state, PeerState::kSame);
    EXPECT_EQ(peers[1].state, PeerState::kDiffer);
    ASSERT_TRUE(progress.complete);
    unsigned char expected[kMd5DigestSize];
    Md5Of(fd, static_cast<off_t>(size), expected);
    EXPECT_EQ(memcmp(progress.digest, expected, sizeof expected), 0);
}

}  // namespace
