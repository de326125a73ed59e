/*
 * Tests the MD5 code against the RFC 1321 test suite and against itself when input arrives in
 * pieces of varied size and alignment. It also digests files through mapped windows and compares
 * the results with the system md5sum tool. OneShotHex and ChunkedHex call md5Init, md5Update and
 * md5Final directly and serve as references for the file tests. Md5FileTest writes its files into
 * a temporary directory. The last tests cover the size-and-MD5 text, and sizes of 4 GiB and more
 * are checked through sizeMd5Text alone.
 */
#include "support/md5.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fd.h"
#include "support/mmap_window.h"
#include "testing/test_util.h"

namespace {

using kqtest::Pattern;
using kqtest::TempDir;
using kqtest::WriteFile;

std::string OneShotHex(const std::string &bytes) {
    Md5Context context;
    md5Init(&context);
    md5Update(&context, bytes.data(), bytes.size());
    unsigned char digest[kMd5DigestSize];
    md5Final(digest, &context);
    char text[kMd5HexSize];
    md5DigestHex(digest, text);
    return text;
}

std::string ChunkedHex(const std::string &bytes, size_t chunk) {
    Md5Context context;
    md5Init(&context);
    // The last piece is cut down to what remains, so any chunk size covers the input exactly once;
    // empty input makes no update calls at all.
    for (size_t i = 0; i < bytes.size(); i += chunk) {
        md5Update(&context, bytes.data() + i, std::min(chunk, bytes.size() - i));
    }
    unsigned char digest[kMd5DigestSize];
    md5Final(digest, &context);
    char text[kMd5HexSize];
    md5DigestHex(digest, text);
    return text;
}

struct RfcCase {
    const char *input;
    const char *digest;
};

// The test suite of RFC 1321, appendix A.5.
const RfcCase kRfcSuite[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
     "0",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(Md5Stream, RfcSuiteInOneUpdateAndInPieces) {
    for (const RfcCase &c : kRfcSuite) {
        SCOPED_TRACE(std::string("input \"") + c.input + "\"");
        EXPECT_EQ(OneShotHex(c.input), c.digest);
        // Chunk sizes just below, at and above the 64-byte block exercise buffering across block
        // boundaries.
        for (size_t chunk : {1, 3, 7, 63, 64, 65}) {
            SCOPED_TRACE("chunk " + std::to_string(chunk));
            EXPECT_EQ(ChunkedHex(c.input, chunk), c.digest);
        }
    }
}

// Runs of whole blocks are digested where the caller keeps them, at any
// alignment, after any partly filled block.  Byte-by-byte updates go through
// the block buffer alone and serve as the reference.
TEST(Md5Stream, WholeBlocksInPlaceAtAnyAlignmentAndSplit) {
    EXPECT_EQ(OneShotHex(std::string(1000000, 'a')), "7707d6ae4e027c70eea2a935c2296f21");

    const size_t size = 10000;
    // The eight extra bytes let each shift take size bytes from the same buffer, so the pointers
    // given to md5Update are misaligned by shift.
    const std::string bytes = Pattern(size + 8, 5);
    // Each plan lists the leading pieces before the rest: none, one byte, pieces that fill and
    // cross blocks, a run of whole blocks after one exact block, and all but the last byte; every
    // sum stays at or below size, so left never underflows.
    const std::vector<std::vector<size_t>> plans = {
        {}, {1}, {63, 130}, {64, 64 * 50}, {100, 4096 + 5, 1}, {size - 1}};
    for (size_t shift : {0, 1, 2, 3, 5}) {
        const std::string content = bytes.substr(shift, size);
        // One byte at a time never reaches the whole-block path, which gives a reference that does
        // not depend on it.
        const std::string expected = ChunkedHex(content, 1);
        for (const std::vector<size_t> &plan : plans) {
            std::string trace = "shift " + std::to_string(shift) + ", pieces";
            Md5Context context;
            md5Init(&context);
            const char *at = bytes.data() + shift;
            size_t left = size;
            for (size_t piece : plan) {
                trace += ' ';
                trace += std::to_string(piece);
                md5Update(&context, at, piece);
                at += piece;
                left -= piece;
            }
            md5Update(&context, at, left);  // the rest in one piece
            SCOPED_TRACE(trace + " and the rest");
            unsigned char digest[kMd5DigestSize];
            md5Final(digest, &context);
            char text[kMd5HexSize];
            md5DigestHex(digest, text);
            EXPECT_EQ(std::string(text), expected);
        }
    }
}

class Md5FileTest : public ::testing::Test {
 protected:
    // Writes `bytes` to a new file and returns it open read-only.
    UniqueFd Make(const std::string &name, const std::string &bytes) {
        std::string path = dir_ / name;
        WriteFile(path, bytes);
        // The descriptor is returned even when open fails; the window-boundary test checks it with
        // valid().
        return UniqueFd(open(path.c_str(), O_RDONLY));
    }
    TempDir dir_;
};

TEST_F(Md5FileTest, FileDigestMatchesStreamAcrossWindowBoundaries) {
    const off_t w = kMapWindowSize;
    // The sizes are zero, one byte, one window and a byte on either side of it, and three windows
    // plus a byte.
    for (off_t size : {off_t{0}, off_t{1}, w - 1, w, w + 1, 3 * w + 1}) {
        SCOPED_TRACE("size " + std::to_string(size));
        std::string bytes = Pattern(static_cast<size_t>(size), static_cast<unsigned>(size));
        UniqueFd fd = Make("f", bytes);
        ASSERT_TRUE(fd.valid());
        char text[kMd5HexSize];
        ASSERT_EQ(md5Hex(fd.get(), text, size), 0);
        EXPECT_EQ(std::string(text), OneShotHex(bytes));
    }
}

TEST_F(Md5FileTest, DigestsOnlyTheGivenLengthAndRefusesAShortFile) {
    std::string bytes = Pattern(kMapWindowSize + 10);
    UniqueFd fd = Make("f", bytes);
    char text[kMd5HexSize];
    // A length one byte into the second window digests only that prefix of the longer file.
    ASSERT_EQ(md5Hex(fd.get(), text, kMapWindowSize + 1), 0);
    EXPECT_EQ(std::string(text), OneShotHex(bytes.substr(0, kMapWindowSize + 1)));

    // A file shorter than the caller believes is a failure, not a crash.
    unsigned char digest[kMd5DigestSize];
    memset(digest, 0xAA, sizeof digest);
    // One byte past the end makes the second window, 11 bytes at offset kMapWindowSize, exceed the
    // 10 bytes the file has there, so mapping fails; the 0xAA fill shows that md5Fd zeroed the
    // digest.
    EXPECT_EQ(md5Fd(fd.get(), digest, bytes.size() + 1), -1);
    EXPECT_EQ(std::string(kMd5DigestSize, '\0'),
              std::string(reinterpret_cast<char *>(digest), kMd5DigestSize));
    // With length 1 the first window is attempted, and the invalid descriptor fails at fstat.
    EXPECT_EQ(md5Hex(-1, text, 1), -1);
    char sized[kSizeMd5DigestSize];
    EXPECT_EQ(sizeMd5Digest(fd.get(), sized, bytes.size() + 1), -1);
}

TEST_F(Md5FileTest, AgreesWithMd5sum) {
    // Padding boundaries of the final block and a file of several windows.
    std::vector<size_t> sizes = {55, 56, 63, 64, 65, 119, 120, 3 * kMapWindowSize + 1};
    // md5sum runs inside the directory on bare names, so its lines come out exactly as the digest,
    // two spaces and the name.
    std::string command = "cd " + dir_.path() + " && md5sum";
    std::vector<std::string> ours;
    for (size_t size : sizes) {
        std::string name = "m";
        name += std::to_string(size);
        UniqueFd fd = Make(name, Pattern(size, 7));
        char text[kMd5HexSize];
        ASSERT_EQ(md5Hex(fd.get(), text, static_cast<off_t>(size)), 0);
        ours.push_back(std::string(text) + "  " + name);
        command += " " + name;
    }
    FILE *pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[256];
    // md5sum prints one line per file, in argument order.
    for (const std::string &expected : ours) {
        ASSERT_NE(fgets(line, sizeof line, pipe), nullptr);
        EXPECT_EQ(std::string(line), expected + "\n");
    }
    // A nonzero status would mean that md5sum failed on some file.
    EXPECT_EQ(pclose(pipe), 0);
}

TEST_F(Md5FileTest, SizeMd5DigestOfSmallFile) {
    std::string bytes = Pattern(4096, 3);
    UniqueFd fd = Make("f", bytes);
    char text[kSizeMd5DigestSize];
    ASSERT_EQ(sizeMd5Digest(fd.get(), text, 4096), 0);
    // 4096 is 0x1000, hence the size field 00001000.
    EXPECT_EQ(std::string(text), "00001000 " + OneShotHex(bytes));

    UniqueFd empty = Make("e", "");
    ASSERT_EQ(sizeMd5Digest(empty.get(), text, 0), 0);
    // An empty file gives the empty-input digest of kRfcSuite.
    EXPECT_EQ(std::string(text), "00000000 d41d8cd98f00b204e9800998ecf8427e");
}

// sizeMd5Digest formats its length with sizeMd5Text.  Digesting a real file
// of 4 GiB takes tens of seconds, so the sizes from 4 GiB up are checked on
// the text form alone.
TEST(SizeMd5Text, SizesOfFourGiBAndMoreKeepNineDigits) {
    // Any digest would do; these bytes make the expected hex text easy to read.
    const unsigned char digest[kMd5DigestSize] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                                                  0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
    const std::string hex = "0123456789abcdeffedcba9876543210";
    // Below 4 GiB the size has 8 digits and a space; from 0x100000000 on only the first 9 digits
    // are kept, so 0x123456789AB keeps 123456789.
    struct Case {
        unsigned long size;
        std::string expected;
    } cases[] = {
        {0x1000, "00001000 " + hex},
        {0xFFFFFFFFul, "FFFFFFFF " + hex},
        {0x100000000ul, "100000000" + hex},
        {0x123456789ABul, "123456789" + hex},
        {0xFFFFFFFFFFFFFFFFul, "FFFFFFFFF" + hex},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expected);
        char text[kSizeMd5DigestSize];
        // Filling with 'x' makes a missing terminator show up as a wrong strlen.
        memset(text, 'x', sizeof text);
        sizeMd5Text(c.size, digest, text);
        EXPECT_EQ(std::string(text), c.expected);
        EXPECT_EQ(strlen(text), 41u);
    }
}

}  // namespace
