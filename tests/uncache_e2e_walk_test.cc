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

std::string Incomplete(int ctid) {
    return "\nUnable to read the whole private area of Container " + std::to_string(ctid) +
           "!\nNo cache is detached. Aborting...\n";
}

// Runs the program without the capabilities that let root read any
// directory, so that a directory of mode 0 cannot be read.
const Lines kWithoutDacOverride = {"setpriv", "--bounding-set=-dac_override,-dac_read_search"};

TEST(UncacheWalk, WhatCannotBeReadFailsTheRunAndKeepsKqcache) {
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
        chmod(h.File(102, "/sub").c_str(), 0755);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.err, Optimize(102) + c.err);
        EXPECT_EQ(h.Log(), c.log);
        EXPECT_EQ(h.ConfText(102), conf);
        EXPECT_EQ(KqcacheLines(conf), Lines{"KQCACHE=\"c1\""});
        for (const FileSpec &f : StandardFiles()) {
            EXPECT_EQ(Entry(h, 102, f.path, f.content), "link:////kqcaches/c1" + f.path);
        }
        EXPECT_EQ(e2e::Names(h.Path("/kq/lock")), Lines{});
    }
}

TEST(UncacheWalk, LinkWhoseCacheCopyIsMissingKeepsTheCache) {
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
        if (!c.with_f1) {
            ASSERT_EQ(unlink(h.File(102, "/f1").c_str()), 0);
        }
        ASSERT_EQ(symlink("////kqcaches/c1/gone", h.File(102, "/f9").c_str()), 0);
        kqsim::RunResult r = h.Run({"102", "c1"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, Optimize(102) + c.err);
        EXPECT_EQ(KqcacheLines(h.ConfText(102)), Lines{"KQCACHE=\"c1\""});
        EXPECT_EQ(Entry(h, 102, "/f9", ""), "link:////kqcaches/c1/gone");
        if (c.with_f1) {
            EXPECT_EQ(Entry(h, 102, "/f1", f1.content), "file:1000:OK");
        }
    }
}

// "file:SIZE:OK|DIFF", "link:TARGET" or "missing" for the entry `name` of
// the directory `dirfd`, compared with `content`.
std::string EntryAt(int dirfd, const std::string &name, const std::string &content) {
    struct stat st;
    if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return "missing";
    if (S_ISLNK(st.st_mode)) {
        char target[4096];
        ssize_t n = readlinkat(dirfd, name.c_str(), target, sizeof target);
        return "link:" + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
    }
    UniqueFd fd(openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW));
    std::string data(static_cast<size_t>(st.st_size), '\0');
    bool same =
        fd.valid() && pread(fd.get(), data.data(), data.size(), 0) == st.st_size && data == content;
    return "file:" + std::to_string(st.st_size) + (same ? ":OK" : ":DIFF");
}

TEST(UncacheWalk, LinkBelowAPathLongerThan4096BytesIsRestored) {
    TestHost h;
    const FileSpec f1 = {"/f1", Pattern(1000, 1), 500, 501};
    ASSERT_TRUE(h.ok() && h.AddContainer(102) && h.WriteFiles(102, {f1}) &&
                h.WriteCache("c1", {f1}) && h.Attach(102, "c1") == 1);
    // /f1, a link into c1, moves below 17 directories of 250 characters.
    const std::string name(250, 'd');
    UniqueFd root(open(h.File(102, "").c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_TRUE(root.valid());
    UniqueFd dir(dup(root.get()));
    std::string path = "/kq/private/102/root";
    for (int level = 0; level < 17; level++) {
        ASSERT_EQ(mkdirat(dir.get(), name.c_str(), 0755), 0);
        dir.reset(openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY));
        ASSERT_TRUE(dir.valid());
        path += "/" + name;
    }
    ASSERT_EQ(renameat(root.get(), "f1", dir.get(), "f1"), 0);
    ASSERT_GT(path.size() + 3, 4096u);

    kqsim::RunResult r = h.Run({"102", "c1"});
    EXPECT_EQ(r.status, 0);
    std::vector<int> counts(17, 0);
    counts.push_back(1);
    EXPECT_EQ(r.err, Optimize(102) + Walk(102, counts) + Stats(102, 1, {{"c1", "1000"}}));
    EXPECT_EQ(EntryAt(dir.get(), "f1", f1.content), "file:1000:OK");
    struct stat st;
    ASSERT_EQ(fstatat(dir.get(), "f1", &st, AT_SYMLINK_NOFOLLOW), 0);
    EXPECT_EQ(st.st_uid, 500u);
    EXPECT_EQ(KqcacheLines(h.ConfText(102)), Lines{});
    EXPECT_TRUE(uncachetest::RemoveTree(h.File(102, ""), name));
}

}  // namespace
