// The record of temporary files: its lines, its rewriting, and the
// removal of what an interrupted run left.
#include "uncache/temp_record.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/fd.h"
#include "support/message.h"
#include "testing/test_util.h"

namespace {

using Entry = TempRecord::Entry;

// Keeps only the rel of each entry, in order, so a test can compare which paths a record holds
// without their dev and ino.
std::vector<std::string> Rels(const std::vector<Entry> &entries) {
    std::vector<std::string> rels;
    for (const Entry &e : entries) rels.push_back(e.rel);
    return rels;
}

// Starts from a zeroed struct so a failed lstat still returns defined values while the EXPECT logs
// the path; lstat takes a symbolic link's own inode, not its target's.
struct stat Lstat(const std::string &path) {
    struct stat st = {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st;
}

// Each entry must come back from format then parse with the same rel, dev and ino: the cases hold
// a newline, spaces and quotes, raw bytes given with an explicit length of four, and the largest
// 64-bit value as dev.
TEST(TempRecordLines, AnyNameRoundTripsAndDamagedLinesAreIgnored) {
    const std::vector<Entry> entries = {
        {"a/bXXXXXX", 1, 2},
        {"line\nbreak", 3, 4},
        {"with space/and \"quote\"", 5, 6},
        {std::string("\xff\x01/\x80", 4), 18446744073709551615ull, 7},
    };
    std::string text;
    // Concatenating formatted entries gives the whole text of a record file, which parse has to
    // split back into lines.
    for (const Entry &e : entries) text += TempRecord::format(e);
    std::vector<Entry> parsed = TempRecord::parse(text);
    ASSERT_EQ(parsed.size(), entries.size());
    for (size_t i = 0; i < entries.size(); i++) {
        EXPECT_EQ(parsed[i].rel, entries[i].rel);
        EXPECT_EQ(parsed[i].dev, entries[i].dev);
        EXPECT_EQ(parsed[i].ino, entries[i].ino);
    }
    // Paths in these texts are lowercase hex pairs, so "1 2 61\n" reads as dev 1, ino 2, rel "a";
    // each text holds one damaged line, and only the rels of its sound lines are expected back. In
    // the last case "6T 3 4 62\n" is one bad line, so "b" is lost with it and only "c" survives.
    struct Case {
        const char *label, *text;
        std::vector<std::string> rels;
    } cases[] = {
        {"cut short at the end", "1 2 61\n3 4 6", {"a"}},
        {"letters in a number", "1 x 61\n3 4 62\n", {"b"}},
        {"odd hexadecimal", "1 2 616\n3 4 62\n", {"b"}},
        {"upper-case hexadecimal", "1 2 6A\n3 4 62\n", {"b"}},
        {"empty path", "1 2 \n3 4 62\n", {"b"}},
        {"NUL in the path", "1 2 6100\n3 4 62\n", {"b"}},
        {"a cut line joined by the next", "1 2 6T 3 4 62\n5 6 63\n", {"c"}},
    };
    for (const Case &c : cases) {
        // Tags any failure below with the label of the case that produced it.
        SCOPED_TRACE(c.label);
        EXPECT_EQ(Rels(TempRecord::parse(c.text)), c.rels);
    }
}

class TempRecordFile : public ::testing::Test {
  protected:
    void SetUp() override {
        // Globals read by the code under test, reset at every start so a test that sets quiet
        // cannot affect the next one.
        quiet = 0;
        verbose = 1;
        // The directory created here is the tree whose descriptor remove_leftovers receives.
        ASSERT_EQ(mkdir(Path("root").c_str(), 0755), 0);
        root_.reset(open(Path("root").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(root_.valid());
    }
    std::string Path(const std::string &rel) const { return dir_.path() + "/" + rel; }
    std::string Record() const { return Path("101.uncache"); }
    std::vector<std::string> RecordRels() const {
        return Rels(TempRecord::parse(kqtest::ReadFile(Record())));
    }
    bool Exists(const std::string &rel) const {
        struct stat st;
        return lstat(Path(rel).c_str(), &st) == 0;
    }

    kqtest::TempDir dir_;
    UniqueFd root_;
};

TEST_F(TempRecordFile, AppendsAfterACutLineAndSyncKeepsWhatIsNotForgotten) {
    // The record starts with a sound line and a last line cut off without its newline; the adds
    // below must keep "old", drop the cut line and append after it.
    kqtest::WriteFile(Record(), TempRecord::format({"old", 1, 2}) + "3 4 6");
    TempRecord record(Record());
    struct stat st = Lstat(Path("root"));
    ASSERT_EQ(record.add("a", st), 0);
    ASSERT_EQ(record.add("b", st), 0);
    EXPECT_EQ(RecordRels(), (std::vector<std::string>{"old", "a", "b"}));
    record.forget("a");
    EXPECT_EQ(RecordRels(), (std::vector<std::string>{"old", "a", "b"})) << "until the next sync";
    ASSERT_EQ(record.sync(), 0);
    EXPECT_EQ(RecordRels(), (std::vector<std::string>{"old", "b"}));
    ASSERT_EQ(record.add("c", st), 0);
    record.forget("old");
    record.forget("b");
    record.forget("c");
    ASSERT_EQ(record.sync(), 0);
    // Once every entry is forgotten, sync deletes the record itself, and no 101.uncache.new is
    // left beside it.
    EXPECT_FALSE(Exists("101.uncache"));
    EXPECT_FALSE(Exists("101.uncache.new"));
}

TEST_F(TempRecordFile, RemovesOnlyTheRecordedFilesStillThere) {
    kqtest::WriteFile(Path("root/fAbCdEf"), "temporary copy");
    kqtest::WriteFile(Path("root/own"), "the container's file");
    kqtest::WriteFile(Path("root/gAbCdEf"), "the container's file with a temporary-looking name");
    ASSERT_EQ(symlink("fAbCdEf", Path("root/hAbCdEf").c_str()), 0);
    ASSERT_EQ(mkdir(Path("outside").c_str(), 0755), 0);
    kqtest::WriteFile(Path("outside/kAbCdEf"), "outside the tree");
    ASSERT_EQ(symlink(Path("outside").c_str(), Path("root/d").c_str()), 0);
    const struct stat copy = Lstat(Path("root/fAbCdEf")), own = Lstat(Path("root/own")),
                      outside = Lstat(Path("outside/kAbCdEf"));
    std::string text;
    // Only the first entry matches a regular file at that name with that dev and ino; the others
    // test a different inode, a symbolic link whose own inode differs, a path through a link out
    // of the tree, a missing path and a path that climbs out with "..".
    for (const Entry &e : std::vector<Entry>{
             {"fAbCdEf", copy.st_dev, copy.st_ino},          // the copy: removed
             {"gAbCdEf", own.st_dev, own.st_ino},            // another inode there
             {"hAbCdEf", copy.st_dev, copy.st_ino},          // a link to the copy
             {"d/kAbCdEf", outside.st_dev, outside.st_ino},  // through a link
             {"gone/xAbCdEf", 1, 2},                         // nothing there
             {"../outside/kAbCdEf", outside.st_dev, outside.st_ino},
         })
        text += TempRecord::format(e);
    kqtest::WriteFile(Record(), text);

    TempRecord record(Record());
    kqtest::CaptureFd capture(2);
    // The second argument only prefixes the messages; the files are reached through root_, so the
    // message names a path that does not exist here.
    EXPECT_EQ(record.remove_leftovers(root_.get(), "/kq/private/101/root"), 0);
    EXPECT_EQ(capture.text(),
              "Removed temporary file /kq/private/101/root/fAbCdEf left by an interrupted run\n");
    EXPECT_FALSE(Exists("root/fAbCdEf"));
    for (const char *kept : {"root/own", "root/gAbCdEf", "root/hAbCdEf", "outside/kAbCdEf"})
        EXPECT_TRUE(Exists(kept)) << kept;
    EXPECT_FALSE(Exists("101.uncache")) << "every line settled";
}

TEST_F(TempRecordFile, WhatCannotBeRemovedStaysRecorded) {
    kqtest::WriteFile(Path("root/fAbCdEf"), "temporary copy");
    const struct stat copy = Lstat(Path("root/fAbCdEf"));
    kqtest::WriteFile(Record(), TempRecord::format({"fAbCdEf", copy.st_dev, copy.st_ino}));
    TempRecord record(Record());
    kqtest::CaptureFd capture(2);
    // With -1 as the tree descriptor the removal fails with EBADF; the return of 1 goes with the
    // single entry that could not be removed, and that entry stays recorded.
    EXPECT_EQ(record.remove_leftovers(-1, "/p/root"), 1);
    EXPECT_EQ(capture.text(),
              "Unable to remove temporary file /p/root/fAbCdEf left by an interrupted run: Bad "
              "file descriptor\n");
    EXPECT_EQ(RecordRels(), std::vector<std::string>{"fAbCdEf"});

    // A later run with the tree at hand removes it, quietly under -q.
    quiet = 1;
    // A fresh TempRecord reads the same file that the failed run left behind.
    TempRecord later(Record());
    kqtest::CaptureFd quiet_capture(2);
    EXPECT_EQ(later.remove_leftovers(root_.get(), "/p/root"), 0);
    EXPECT_EQ(quiet_capture.text(), "");
    EXPECT_FALSE(Exists("root/fAbCdEf"));
    EXPECT_FALSE(Exists("101.uncache"));
    // Restored by hand because SetUp only resets it at the start of the next test.
    quiet = 0;
}

TEST_F(TempRecordFile, UnreadableRecordIsNeitherTrustedNorOverwritten) {
    ASSERT_EQ(mkdir(Record().c_str(), 0755), 0);  // not a file
    TempRecord record(Record());
    kqtest::CaptureFd capture(2);
    // A record that cannot be read makes remove_leftovers return -1 and report the record path;
    // add and sync then fail too, and the directory is left in place.
    EXPECT_EQ(record.remove_leftovers(root_.get(), "/p/root"), -1);
    EXPECT_EQ(capture.text(), Record() + ": Is a directory\n");
    EXPECT_NE(record.add("a", Lstat(Path("root"))), 0);
    EXPECT_NE(record.sync(), 0);
    EXPECT_TRUE(S_ISDIR(Lstat(Record()).st_mode));
}

}  // namespace
