/*
 * Tests the file mapping helpers and the owning descriptor type. mapWindowLength gives the length
 * of the window at an offset. MappedWindow maps part of an open file, read-only or writable.
 * UniqueFd closes what it holds when it is destroyed, moved over or reset.
 */
#include "support/mmap_window.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "support/fd.h"
#include "testing/test_util.h"

namespace {

using kqtest::Pattern;
using kqtest::ReadFile;
using kqtest::TempDir;
using kqtest::WriteFile;

// The window at offset 3w in a file of 3w+1 bytes holds only the final byte, so its length is 1,
// while every earlier window is full.
TEST(MapWindowLength, LastWindowHoldsTheRemainder) {
    const off_t w = kMapWindowSize;
    EXPECT_EQ(mapWindowLength(0, 1), 1u);
    EXPECT_EQ(mapWindowLength(0, w), kMapWindowSize);
    EXPECT_EQ(mapWindowLength(0, 3 * w + 1), kMapWindowSize);
    EXPECT_EQ(mapWindowLength(3 * w, 3 * w + 1), 1u);
}

TEST(MappedWindow, MapsOnlyWindowsTheFileCovers) {
    TempDir dir;
    std::string bytes = Pattern(kMapWindowSize + 100);
    WriteFile(dir / "f", bytes);
    UniqueFd fd(open((dir / "f").c_str(), O_RDONLY));
    MappedWindow window;
    ASSERT_EQ(window.map(fd.get(), kMapWindowSize, 100, false), 0);
    EXPECT_EQ(memcmp(window.data(), bytes.data() + kMapWindowSize, 100), 0);

    // A request for 101 bytes at kMapWindowSize runs one byte past the file of kMapWindowSize+100
    // bytes. It fails with ENODATA and leaves the window with no data.
    errno = 0;
    EXPECT_EQ(window.map(fd.get(), kMapWindowSize, 101, false), -1);
    EXPECT_EQ(errno, ENODATA);
    EXPECT_EQ(window.data(), nullptr);
    EXPECT_EQ(window.map(-1, 0, 1, false), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST(MappedWindow, WritableWindowWritesThrough) {
    TempDir dir;
    WriteFile(dir / "f", "0123456789");
    UniqueFd fd(open((dir / "f").c_str(), O_RDWR));
    {
        MappedWindow window;
        ASSERT_EQ(window.map(fd.get(), 0, 10, true), 0);
        memcpy(window.mutableData() + 2, "ab", 2);
    }
    EXPECT_EQ(ReadFile(dir / "f"), "01ab456789");
}

bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesExactlyOnce) {
    int raw = open("/dev/null", O_RDONLY);
    {
        UniqueFd a(raw);
        UniqueFd b(std::move(a));
        EXPECT_EQ(a.get(), -1);
        EXPECT_EQ(b.get(), raw);
        UniqueFd c;
        c = std::move(b);
        EXPECT_TRUE(IsOpen(raw));
    }
    EXPECT_FALSE(IsOpen(raw));

    raw = open("/dev/null", O_RDONLY);
    int other = open("/dev/null", O_RDONLY);
    UniqueFd owner(raw);
    owner.reset(other);
    EXPECT_FALSE(IsOpen(raw));
    EXPECT_EQ(owner.release(), other);
    EXPECT_FALSE(owner.valid());
    EXPECT_TRUE(IsOpen(other));
    close(other);
}

}  // namespace
