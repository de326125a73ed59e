// The figures of a run: how a candidate's outcome is counted, links into
// the cache area, containers, and the printed summary.
#include "cache/summary.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "cache/caching.h"
#include "support/fd.h"
#include "testing/test_util.h"

namespace {

// Both set-up and tear-down reset the globals, so the figures and the link switch never leak into
// another test.
struct SummaryTest : ::testing::Test {
    void SetUp() override {
        run_summary = RunSummary();
        summary_counts_links = false;
    }
    void TearDown() override {
        run_summary = RunSummary();
        summary_counts_links = false;
    }
};

int64_t Count(FileReason reason) { return run_summary.by_reason[static_cast<int>(reason)]; }

// One candidate of 5000 bytes: the notes the caching code makes, then the
// walk's result; the reason counted (none when it was cached).
TEST_F(SummaryTest, CandidateOutcomes) {
    // caching stands for the notes made while caching; result goes to tally.result; reason is only
    // checked when the candidate was not cached.
    struct Case {
        const char *what;
        std::function<void()> caching;
        int result;
        bool cached;
        FileReason reason;
    };
    const Case cases[] = {
        {"busy", [] { note_file(FileReason::kBusy); }, kSkipBusy, false, FileReason::kBusy},
        {"unique", [] {}, kNotCached, false, FileReason::kNoIdentical},
        {"cached",
         [] {
             // This note comes before note_cached and is ignored, because the cached count rose
             // before the tally ended.
             note_file(FileReason::kNoIdentical);
             note_cached(5000);
         },
         kCached, true, FileReason::kCount},
        {"request refused", [] { note_file(FileReason::kCacheRequest); }, kCached, false,
         FileReason::kCacheRequest},
        // A result that claims success without note_cached is not believed.
        {"cached without note", [] {}, kCached, false, FileReason::kFailedOther},
        {"skip without note", [] {}, kSkipStat, false, FileReason::kSkippedOther},
        {"unknown result", [] {}, 100, false, FileReason::kFailedOther},
        {"last note counts",
         [] {
             note_file(FileReason::kOpenFailed);
             note_file(FileReason::kChanged);
         },
         kSkipBusy, false, FileReason::kChanged},
    };
    // Only the mode and the size are filled in; with summary_counts_links false, the dirfd -1 and
    // the name "f" are never used.
    struct stat st = {};
    st.st_mode = S_IFREG | 0644;
    st.st_size = 5000;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        run_summary = RunSummary();
        // Were this stale note kept, "unique" would count as kHardLinks instead of kNoIdentical.
        note_file(FileReason::kHardLinks);  // left by an earlier file: dropped
        {
            FileTally tally(-1, "f", st);
            c.caching();
            tally.result(c.result);
        }
        EXPECT_EQ(run_summary.candidates, 1);
        EXPECT_EQ(run_summary.candidate_bytes, 5000);
        EXPECT_EQ(run_summary.cached, c.cached ? 1 : 0);
        // Exactly one reason is counted for a candidate that was not cached, and none for one that
        // was.
        int64_t counted = 0;
        for (int64_t n : run_summary.by_reason) counted += n;
        EXPECT_EQ(counted, c.cached ? 0 : 1);
        if (!c.cached) {
            EXPECT_EQ(Count(c.reason), 1) << reason_label(c.reason);
        }
        // For example, kBusy is a skip and leaves failed() false, while kCacheRequest and
        // kFailedOther make it true.
        EXPECT_EQ(run_summary.failed(), !c.cached && is_failure(c.reason));
    }
}

// A tally with no setter counts as processed; skipped and spooled containers keep failed() false,
// and only the failed container makes it true.
TEST_F(SummaryTest, ContainersAndFailure) {
    { ContainerTally t; }
    {
        ContainerTally t;
        t.skipped();
    }
    {
        ContainerTally t;
        t.spooled();
    }
    EXPECT_FALSE(run_summary.failed());
    {
        ContainerTally t;
        t.failed();
    }
    EXPECT_EQ(run_summary.containers_processed, 1);
    EXPECT_EQ(run_summary.containers_skipped, 1);
    EXPECT_EQ(run_summary.containers_spooled, 1);
    EXPECT_EQ(run_summary.containers_failed, 1);
    EXPECT_TRUE(run_summary.failed());
}

// Entries that name the cache area count as cached already, when the
// summary asks for it; other magic entries and files do not.
TEST_F(SummaryTest, LinksIntoTheCacheArea) {
    kqtest::TempDir dir;
    const std::string d = dir.path();
    // Four or more leading slashes followed by "vc/" name the cache area; "package-link" has the
    // slashes but not "vc/", and "plain-link" has a single slash.
    ASSERT_EQ(symlink("////vc/u/___/etc/a", (d + "/cache-link").c_str()), 0);
    ASSERT_EQ(symlink("//////vc/u/___/a", (d + "/more-slashes").c_str()), 0);
    ASSERT_EQ(symlink("////centos/bash/bin/bash", (d + "/package-link").c_str()), 0);
    ASSERT_EQ(symlink("/vc/u/a", (d + "/plain-link").c_str()), 0);
    struct Entry {
        const char *name;
        const char *content;  // nullptr: a link made above
        mode_t mode;
        bool cached;
    };
    // A shortcut counts only when it has the sticky bit and its content names the area:
    // "not-sticky" lacks the bit, and "sticky-file" has other content.
    const Entry entries[] = {
        {"cache-link", nullptr, 0, true},
        {"more-slashes", nullptr, 0, true},
        {"package-link", nullptr, 0, false},
        {"plain-link", nullptr, 0, false},
        {"shortcut", "////vc/u/___/etc/b", 01644, true},
        {"package-shortcut", "////centos/x", 01644, false},
        {"not-sticky", "////vc/u/___/etc/c", 0644, false},
        {"sticky-file", "plain content", 01644, false},
    };
    UniqueFd dirfd(open(d.c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_TRUE(dirfd.valid());
    // The files are written only in the first pass, with counting off, and read again in the
    // second.
    for (bool counting : {false, true}) {
        for (const Entry &e : entries) {
            SCOPED_TRACE(std::string(e.name) + (counting ? " counted" : ""));
            if (e.content != nullptr && !counting) {
                kqtest::WriteFile(d + "/" + e.name, e.content);
                ASSERT_EQ(chmod((d + "/" + e.name).c_str(), e.mode), 0);
            }
            struct stat st;
            // AT_SYMLINK_NOFOLLOW gives the link's own status, so is_cache_link sees S_ISLNK and
            // reads the target text.
            ASSERT_EQ(fstatat(dirfd.get(), e.name, &st, AT_SYMLINK_NOFOLLOW), 0);
            run_summary = RunSummary();
            summary_counts_links = counting;
            tally_other_entry(dirfd.get(), e.name, st);
            { FileTally tally(dirfd.get(), e.name, st); }
            bool cached = counting && e.cached;
            // A cache link is counted twice, once by tally_other_entry and once by FileTally,
            // hence 2; such an entry is then not a candidate.
            EXPECT_EQ(run_summary.already_cached, cached ? 2 : 0);
            EXPECT_EQ(run_summary.candidates, cached ? 0 : 1);
        }
    }
}

TEST_F(SummaryTest, PrintedLines) {
    run_summary.containers_processed = 3;
    run_summary.cached = 7;
    run_summary.by_reason[static_cast<int>(FileReason::kBusy)] = 2;
    for (bool known : {true, false}) {
        // The fields are known, shared and saved, in that order.
        SharedBytes bytes{known, 8000, 4000};
        kqtest::TempDir dir;
        std::string path = dir.path() + "/out";
        FILE *out = fopen(path.c_str(), "w");
        ASSERT_NE(out, nullptr);
        print_summary(out, run_summary, bytes);
        fclose(out);
        std::string text = kqtest::ReadFile(path);
        // Rebuilds the "%-40s %lld" layout: the label and its colon padded to 40 columns, one
        // space, the value and a newline.
        auto line = [](const std::string &label, const std::string &value) {
            std::string key = label + ":";
            key.resize(40, ' ');
            return key + " " + value + "\n";
        };
        // The first line is 40 padded columns, a space, "3" and a newline, which makes 43
        // characters.
        EXPECT_EQ(text.substr(0, 41 + 2), line("containers processed", "3"));
        EXPECT_NE(text.find(line("files cached by this run", "7")), std::string::npos) << text;
        EXPECT_NE(text.find(line("files skipped (busy)", "2")), std::string::npos) << text;
        // A reason with a zero count still gets its own line.
        EXPECT_NE(text.find(line("files failed (cache request)", "0")), std::string::npos) << text;
        EXPECT_NE(text.find(line("bytes now shared", known ? "8000" : "unknown")),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find(line("bytes saved", known ? "4000" : "unknown")), std::string::npos)
            << text;
    }
}

}  // namespace
