/*
 * Tests compareFds on equal files, on differences at window edges and at the file end, on lengths
 * that stop short or are not positive, on files of unequal size and on bad descriptors. Tests
 * compareFiles on how it splits records between the kept and result vectors, on the order of its
 * messages, on which descriptors stay open, and on the abort when the first record cannot be
 * mapped.
 */
#include "support/compare.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fd.h"
#include "support/mmap_window.h"
#include "testing/test_util.h"

namespace {

using kqtest::CaptureFd;
using kqtest::Pattern;
using kqtest::TempDir;
using kqtest::WriteFile;

constexpr size_t kW = kMapWindowSize;

// Takes `bytes` by value, so each call returns a changed copy and leaves the caller's string as it
// was.
std::string WithByte(std::string bytes, size_t at, unsigned char value) {
    bytes[at] = static_cast<char>(value);
    return bytes;
}

class CompareFdsTest : public ::testing::Test {
 protected:
    UniqueFd Open(const std::string &name, const std::string &bytes) {
        WriteFile(dir_ / name, bytes);
        return UniqueFd(open((dir_ / name).c_str(), O_RDONLY));
    }
    TempDir dir_;
};

TEST_F(CompareFdsTest, SignOfTheFirstDifferingByte) {
    // 2 * kW + 3 bytes span three windows, the last holding only three bytes.
    const std::string base = Pattern(2 * kW + 3);
    // Puts 0x7F at the last byte of the first window; against 0x80 at the same place, a signed
    // byte comparison would give the opposite sign, so these cases prove the comparison is
    // unsigned.
    std::string at_window_end = WithByte(base, kW - 1, 0x7F);
    struct Case {
        const char *name;
        std::string one, two;
        off_t length;
        int expected;
    } cases[] = {
        {"equal, three windows", base, base, 2 * kW + 3, 0},
        {"last byte of a window, unsigned", WithByte(at_window_end, kW - 1, 0x80), at_window_end,
         2 * kW + 3, 1},
        {"last byte of a window, reversed", at_window_end, WithByte(at_window_end, kW - 1, 0x80),
         2 * kW + 3, -1},
        {"last byte of the file", WithByte(base, 2 * kW + 2, 1), WithByte(base, 2 * kW + 2, 2),
         2 * kW + 3, -1},
        {"difference beyond the length", WithByte(base, kW, 1), WithByte(base, kW, 2), kW, 0},
        {"length 0", "a", "b", 0, 0},
        {"negative length", "a", "b", -5, 0},
        {"first shorter, same prefix", base.substr(0, kW), base.substr(0, kW + 1), kW + 1, -1},
        {"second shorter, same prefix", base, base.substr(0, 2 * kW), 2 * kW + 3, 1},
        {"shorter but differing earlier", WithByte(base, 5, 0xFF).substr(0, 10), base, 20, 1},
    };
    // In "difference beyond the length" the differing byte at kW lies past the first kW bytes, so
    // the files compare equal. In "first shorter, same prefix" the common kW bytes match and the
    // shorter first file gives -1. In "shorter but differing earlier" the differing byte decides
    // the result before the sizes are considered.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Both files are rewritten under the same names for each case, and each is opened anew.
        UniqueFd one = Open("one", c.one);
        UniqueFd two = Open("two", c.two);
        EXPECT_EQ(compareFds(one.get(), two.get(), c.length), c.expected);
    }
}

// fstat on -1 fails with EBADF, which perror prints after the "f1" or "f2" prefix.
TEST_F(CompareFdsTest, UnmappableDescriptorGivesMinusTwo) {
    UniqueFd one = Open("one", "abc");
    {
        CaptureFd err(2);
        EXPECT_EQ(compareFds(-1, one.get(), 3), kCompareUnmapped);
        EXPECT_EQ(err.text(), "f1: Bad file descriptor\n");
    }
    {
        CaptureFd err(2);
        EXPECT_EQ(compareFds(one.get(), -1, 3), kCompareUnmapped);
        EXPECT_EQ(err.text(), "f2: Bad file descriptor\n");
    }
}

class CompareFilesTest : public ::testing::Test {
 protected:
    // A record for a new file `name` of `bytes`; opened now when `open_now`.
    FileRecord *Record(const std::string &name, const std::string &bytes, bool open_now = false) {
        // The fixture owns the records, and the vectors hold only pointers to them.
        auto record = std::make_unique<FileRecord>();
        std::string path = dir_ / name;
        WriteFile(path, bytes);
        stat(path.c_str(), &record->status);
        // Only names[0] is opened and printed; the alias shows that later names are not used.
        record->names = {path, path + ".alias"};
        // A record opened here already has a descriptor, so compareFiles uses it instead of
        // opening the name.
        if (open_now) record->fd = open(path.c_str(), O_RDONLY);
        records_.push_back(std::move(record));
        return records_.back().get();
    }
    static std::vector<FileRecord *> Contents(const FileVector *vector) {
        if (vector == nullptr) return {};
        return std::vector<FileRecord *>(vector->records, vector->records + vector->count);
    }
    std::string Differ(const FileRecord *first, const FileRecord *other) {
        return "COMPARE FAILED! Files:\n" + first->names[0] + "\n" + other->names[0] +
               "\nare differ.\n";
    }

    TempDir dir_;
    std::vector<std::unique_ptr<FileRecord>> records_;
};

// "missing" is unlinked, so its open fails and it is skipped first. "longer" differs in size and
// leaves in the size pass. "window-end" differs at the last byte of the first window and
// "file-end" at the last byte of the third, so the result holds longer, window_end and file_end in
// that order.
TEST_F(CompareFilesTest, SplitsRecordsIntoEqualAndDiffering) {
    const std::string base = Pattern(2 * kW + 5);
    FileRecord *first = Record("first", base);
    FileRecord *same = Record("same", base);
    FileRecord *window_end = Record("window-end", WithByte(base, kW - 1, 0));
    FileRecord *missing = Record("missing", "");
    FileRecord *longer = Record("longer", base + "x");
    FileRecord *same_open = Record("same-open", base, true);
    FileRecord *file_end = Record("file-end", WithByte(base, 2 * kW + 4, 0));
    unlink(missing->names[0].c_str());

    FileVector *vector = vectorNew(8);
    for (FileRecord *r : {first, same, window_end, missing, longer, same_open, file_end}) {
        vectorPush(vector, r);
    }
    CaptureFd err(2);
    FileVector *differing = compareFiles(vector);

    EXPECT_EQ(Contents(vector), (std::vector<FileRecord *>{first, same, same_open}));
    EXPECT_EQ(Contents(differing), (std::vector<FileRecord *>{longer, window_end, file_end}));
    EXPECT_EQ(err.text(), "Unable to open " + missing->names[0] +
                              " for comparing!\nSkipping this file.\n" + Differ(first, longer) +
                              Differ(first, window_end) + Differ(first, file_end));
    // The kept and the differing records both keep their descriptors; only the skipped one has
    // none.
    for (FileRecord *r : {first, same, same_open, longer, window_end, file_end}) {
        EXPECT_NE(r->fd, -1) << r->names[0];
    }
    vectorFree(differing);
    vectorFree(vector);
    // After vectorFree every descriptor is -1, including those the test opened itself.
    for (const auto &r : records_) EXPECT_EQ(r->fd, -1) << r->names[0];
}

TEST_F(CompareFilesTest, AllEqualGivesNoResult) {
    const std::string base = Pattern(kW);
    FileVector *vector = vectorNew(3);
    vectorPush(vector, Record("a", base));
    vectorPush(vector, Record("b", base));
    vectorPush(vector, Record("c", base));
    // With no difference, no result vector is created and all three records stay.
    EXPECT_EQ(compareFiles(vector), nullptr);
    EXPECT_EQ(vector->count, 3);
    vectorFree(vector);
}

TEST_F(CompareFilesTest, UnmappableFirstRecordEmptiesTheVector) {
    // The first file shrank after its status was taken: its second window
    // is gone.
    const std::string base = Pattern(2 * kW);
    FileRecord *first = Record("first", base);
    FileRecord *other = Record("other", base);
    FileRecord *differs = Record("differs", WithByte(base, 0, 0));
    // The status still says 2 * kW bytes. The first window maps, and in it "differs" moves to the
    // result at byte 0; the second window starts at kW and lies beyond the new end at kW + 1, so
    // mapping it fails.
    ASSERT_EQ(truncate(first->names[0].c_str(), kW + 1), 0);

    FileVector *vector = vectorNew(3);
    for (FileRecord *r : {first, other, differs}) vectorPush(vector, r);
    CaptureFd err(2);
    EXPECT_EQ(compareFiles(vector), nullptr);
    EXPECT_EQ(vector->count, 0);
    // This includes "differs", whose descriptor is closed when the result vector is freed during
    // the abort.
    for (FileRecord *r : {first, other, differs}) EXPECT_EQ(r->fd, -1) << r->names[0];
    EXPECT_NE(err.text().find(first->names[0] + ": No data available\n"), std::string::npos)
        << err.text();
    vectorFree(vector);
}

}  // namespace
