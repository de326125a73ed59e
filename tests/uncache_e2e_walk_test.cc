// kquncache end to end: a cache leaves KQCACHE only after a walk that saw
// the whole private area.  Links at any depth are found and restored; a
// private area that could not be read completely fails the run and
// changes nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "support/fd.h"
#include "tests/uncache_e2e_util.h"
#include "uncache/test_remove_tree.h"

namespace {

using namespace uncache_e2e;
using Lines = std::vector<std::string>;

// The failure text that follows the walk's own error line; its leading newline ends that line, and
// it reports that no cache is detached.
std::string Incomplete(int ctid) {
    return "\nUnable to read the whole private area of Container " + std::to_string(ctid) +
           "!\nNo cache is detached. Aborting...\n";
}

// Runs the program without the capabilities that let root read any
// directory, so that a directory of mode 0 cannot be read.
const Lines kWithoutDacOverride = {"setpriv", "--bounding-set=-dac_override,-dac_read_search"};

// Each case makes part of the private area unreadable, then checks that the run exits 1, keeps
// KQCACHE="c1", leaves every standard file a link into c1 and leaves no lock behind. The expected
// command log differs by options, as each case lists.
TEST(UncacheWalk, WhatCannotBeReadFailsTheRunAndKeepsKqcache) {
    // The first command logged by a --test run.
    const std::string test_log_head = "kqfsutil --oA=do -t /kq/template /kq/private/102";
    struct Case {
        const char *label;
        std::function<void(TestHost *)> setup;
        Lines args, prefix;
        std::string err;  // after the optimisation line
        Lines log;
    } cases[] = {
        {"private root unreadable",
         [](TestHost *h) { ASSERT_EQ(unlink(h->Path("/kq/private/102/root").c_str()), 0); },
         {"102", "c1"},
         {},
         "Processing Container 102\t/kq/private/102/root: No such file or directory\n" +
             Incomplete(102),
         StoppedLog(102)},
        {"private root unreadable, --test",
         [](TestHost *h) { ASSERT_EQ(unlink(h->Path("/kq/private/102/root").c_str()), 0); },
         {"-t", "102", "c1"},
         {},
         "Processing Container 102\t/kq/private/102/root: No such file or directory\n" +
             Incomplete(102),
         {test_log_head, "kqquota -b show 102"}},
        {"subdirectory unreadable, quiet",
         [](TestHost *h) { ASSERT_EQ(chmod(h->File(102, "/sub").c_str(), 0), 0); },
         {"-q", "102", "c1"},
         kWithoutDacOverride,
         "\rProcessing Container 102\t         3.../kq/private/102/root/sub: Permission denied\n" +
             Incomplete(102),
         {"kqquota -q on 102", "kqfsutil -q --oA=do -t /kq/template /kq/private/102",
          "kqquota -b show 102", "kqquota -q off 102"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        TestHost h;
        ASSERT_TRUE(StandardContainer(&h));
        c.setup(&h);
        std::string conf = h.ConfText(102);
        kqsim::RunResult r = h.Run(c.args, c.prefix);
        // Gives /sub back a usable mode so the temporary host can be removed at the end; the
        // result is not checked.
        chmod(h.File(102, "/sub").c_str(), 0755);
        EXPECT_EQ(r.status, 1) << r.err;
        // In the quiet case the opening "Processing Container 102\t" is not printed, but the
        // running count is: 3 links in the root (f1, f2, f3), printed with %10d as nine spaces and
        // "3", before /sub fails.
        EXPECT_EQ(r.err, Optimize(102) + c.err);
        EXPECT_EQ(h.Log(), c.log);
        // The failed run must not rewrite the configuration at all, not merely keep the KQCACHE
        // line.
        EXPECT_EQ(h.ConfText(102), conf);
        EXPECT_EQ(KqcacheLines(conf), Lines{"KQCACHE=\"c1\""});
        for (const FileSpec &f : StandardFiles()) {
            // Every standard file is still the magic link ////kqcaches/c1/NAME that Attach made.
            EXPECT_EQ(Entry(h, 102, f.path, f.content), "link:////kqcaches/c1" + f.path);
        }
        // An empty lock directory shows the run released its lock on the failing path too.
        EXPECT_EQ(e2e::Names(h.Path("/kq/lock")), Lines{});
    }
}

// A link whose cache copy is gone counts as unresolved, so the cache stays in KQCACHE and the run
// exits 1, while any other link into c1 is still restored.
TEST(UncacheWalk, LinkWhoseCacheCopyIsMissingKeepsTheCache) {
    // The copy path is the cache directory, "/", then the link target after the cache name, which
    // itself begins with "/", hence the "//" before "gone".
    const std::string missing =
        "/kq/template/kqcaches/c1//gone: No such file or directory\nUnable to stat file in "
        "kqcache!\n";
    struct Case {
        const char *label;
        bool with_f1;  // a restorable link besides the broken one
        std::string err;
    } cases[] = {
        {"with a file to restore", true,
         "Processing Container 102\t" + missing + "\rProcessing Container 102\t         1..." +
             Stats(102, 1, {{"c1", "1000"}}) + "Failed to detach from cache c1!\n"},
        {"nothing to restore", false,
         "Processing Container 102\t" + missing + "\rProcessing Container 102\t         0..." +
             Stats(102, 0, {}) + "Failed to detach from cache c1!\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        TestHost h;
        const FileSpec f1 = {"/f1", Pattern(1000, 1)};
        ASSERT_TRUE(h.ok() && h.AddContainer(102) && h.WriteFiles(102, {f1}) &&
                    h.WriteCache("c1", {f1}) && h.Attach(102, "c1") == 1);
        // Without /f1 the broken /f9 is the only link into c1, so the walk counts 0 files and the
        // statistics report nothing to detach, yet detaching still fails.
        if (!c.with_f1) {
            ASSERT_EQ(unlink(h.File(102, "/f1").c_str()), 0);
        }
        ASSERT_EQ(symlink("////kqcaches/c1/gone", h.File(102, "/f9").c_str()), 0);
        kqsim::RunResult r = h.Run({"102", "c1"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, Optimize(102) + c.err);
        EXPECT_EQ(KqcacheLines(h.ConfText(102)), Lines{"KQCACHE=\"c1\""});
        // The broken link is left untouched.
        EXPECT_EQ(Entry(h, 102, "/f9", ""), "link:////kqcaches/c1/gone");
        if (c.with_f1) {
            // The restorable /f1 became a regular file of 1000 bytes even though the cache stays
            // attached.
            EXPECT_EQ(Entry(h, 102, "/f1", f1.content), "file:1000:OK");
        }
    }
}

// After the walk every standard file is restored, but one link into c1 remains, so the cache
// cannot leave KQCACHE; the command log is that of a stopped run and no temporary name is left in
// the root.
TEST(UncacheWalk, LinkLeftAfterTheRestoreKeepsTheCache) {
    struct Case {
        const char *label;
        std::function<void(TestHost *)> setup;
        Lines prefix;
        std::string walk;  // the walk's lines up to the statistics
        std::string err;   // after the statistics
        std::string left;  // the name still linked, and its target
        std::string target;
        Lines root_names;  // no temporary name is left
    } cases[] = {
        {"further name in a directory the run cannot write",
         [](TestHost *h) {
             // /ro/f2b is a further hard-linked name of the link /f2, so it joins /f2's entry
             // rather than counting as a file; with /ro read-only and the capabilities dropped,
             // the run cannot link it to the restored /f2.
             ASSERT_TRUE(h->HardLink(102, "/f2", "/ro/f2b"));
             ASSERT_EQ(chmod(h->File(102, "/ro").c_str(), 0555), 0);
         },
         kWithoutDacOverride,
         Walk(102, {3, 3, 3}),
         "/kq/private/102/root/ro/f2b: Permission denied\n"
         "Really BAD: unable to link /kq/private/102/root/f2 to /kq/private/102/root/ro/f2b!\n"
         "Link /kq/private/102/root/ro/f2b into cache c1 is still in place!\n"
         "Failed to detach from cache c1!\n",
         "/ro/f2b",
         "////kqcaches/c1/f2",
         {"f1", "f2", "f3", "ro", "sub"}},
        {"link whose target leaves the cache directory it names, into the cache",
         [](TestHost *h) {
             // The "/./" makes the target leave the cache directory it names, yet it still reaches
             // c1, so it is skipped and counted as unresolved there.
             ASSERT_EQ(symlink("////kqcaches/./c1/f1", h->File(102, "/u").c_str()), 0);
         },
         {},
         "Processing Container 102\tMagic link /kq/private/102/root/u leaves its cache directory "
         "(////kqcaches/./c1/f1). Skipping...\n\rProcessing Container 102\t         "
         "3...\rProcessing Container 102\t         3...",
         "Failed to detach from cache c1!\n",
         "/u",
         "////kqcaches/./c1/f1",
         {"f1", "f2", "f3", "sub", "u"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        TestHost h;
        ASSERT_TRUE(StandardContainer(&h));
        c.setup(&h);
        kqsim::RunResult r = h.Run({"102", "c1"}, c.prefix);
        chmod(h.File(102, "/ro").c_str(), 0755);
        EXPECT_EQ(r.status, 1);
        // The statistics sum 1000 + 3000 + 10000 = 14000 bytes, above 8192, so c1 shows 14000 /
        // 1024 = 13K; the count is 3 because further names join /f2's entry.
        EXPECT_EQ(r.err, Optimize(102) + c.walk + Stats(102, 3, {{"c1", "13K"}}) + c.err);
        EXPECT_EQ(h.Log(), StoppedLog(102));
        for (const FileSpec &f : StandardFiles()) {
            EXPECT_EQ(Entry(h, 102, f.path, f.content),
                      "file:" + std::to_string(f.content.size()) + ":OK")
                << f.path;
        }
        // The further name /sub/f2c is again a hard link of the restored /f2.
        EXPECT_EQ(Stat(h, 102, "/sub/f2c").st_ino, Stat(h, 102, "/f2").st_ino);
        EXPECT_EQ(Entry(h, 102, c.left, ""), "link:" + c.target);
        EXPECT_EQ(KqcacheLines(h.ConfText(102)), Lines{"KQCACHE=\"c1\""});
        // The sorted root names show no temporary copy or link name left behind.
        EXPECT_EQ(Names(h, 102, ""), c.root_names);
        EXPECT_EQ(e2e::Names(h.Path("/kq/lock")), Lines{});
    }
}

// A link whose path exceeds 4096 bytes is still found and restored with its owner kept, and with
// nothing unresolved the cache leaves KQCACHE.
TEST(UncacheWalk, LinkBelowAPathLongerThan4096BytesIsRestored) {
    TestHost h;
    const FileSpec f1 = {"/f1", Pattern(1000, 1), 500, 501};
    ASSERT_TRUE(h.ok() && h.AddContainer(102) && h.WriteFiles(102, {f1}) &&
                h.WriteCache("c1", {f1}) && h.Attach(102, "c1") == 1);
    // /f1, a link into c1, moves below 17 directories of 250 characters.
    std::string path;
    UniqueFd dir = BuryDeep(h, 102, "f1", 17, &path);
    ASSERT_TRUE(dir.valid());
    // Adding "/f1" (3 bytes) to the innermost directory's path gives the link's path, which must
    // exceed 4096.
    ASSERT_GT(path.size() + 3, 4096u);

    kqsim::RunResult r = h.Run({"102", "c1"});
    EXPECT_EQ(r.status, 0);
    // The walk reads 18 directories, the root and the 17 nested ones; the count stays 0 until the
    // innermost, where /f1 makes it 1.
    std::vector<int> counts(17, 0);
    counts.push_back(1);
    EXPECT_EQ(r.err, Optimize(102) + Walk(102, counts) + Stats(102, 1, {{"c1", "1000"}}));
    // Checked through the directory descriptor, since a path may not reach the entry.
    EXPECT_EQ(EntryAt(dir.get(), "f1", f1.content), "file:1000:OK");
    struct stat st;
    ASSERT_EQ(fstatat(dir.get(), "f1", &st, AT_SYMLINK_NOFOLLOW), 0);
    EXPECT_EQ(st.st_uid, 500u);
    // With c1 detached no KQCACHE line is left.
    EXPECT_EQ(KqcacheLines(h.ConfText(102)), Lines{});
    EXPECT_TRUE(uncachetest::RemoveTree(h.File(102, ""), DeepName()));
}

}  // namespace
