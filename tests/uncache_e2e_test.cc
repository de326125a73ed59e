// kquncache end to end on simulated hosts: restoring a stopped container,
// the KQCACHE rewrite, --test, and the refusals of the command line and of
// the checks made before anything is touched.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/uncache_e2e_util.h"

namespace {

using namespace uncache_e2e;
using Lines = std::vector<std::string>;

// Built once and shared by the tests below as the expected paths, contents and attributes of the
// standard container.
const std::vector<FileSpec> kFiles = StandardFiles();

// A stopped standard container: /f1, /f2 and /f3 are links into c1, /sub/f2b and /sub/f2c are
// further hard links to /f2's link, and /sub/keep is a plain file. The walk reports 3 twice, and
// the 14000 bytes of the three copies show as 13K, which is 14000 / 1024 rounded down.
TEST(UncacheStopped, RestoresFilesWithTheLinksAttributes) {
    TestHost h;
    ASSERT_TRUE(StandardContainer(&h));
    kqsim::RunResult r = h.Run({"102", "c1"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, Optimize(102) + Walk(102, {3, 3}) + Stats(102, 3, {{"c1", "13K"}}));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(h.Log(), StoppedLog(102));
    for (const FileSpec &f : kFiles) {
        SCOPED_TRACE(f.path);
        EXPECT_EQ(Entry(h, 102, f.path, f.content),
                  "file:" + std::to_string(f.content.size()) + ":OK");
        struct stat st = Stat(h, 102, f.path);
        EXPECT_EQ(st.st_uid, f.uid);
        EXPECT_EQ(st.st_gid, f.gid);
        // The restored file takes the mode of the symlink it replaced, 0777, not the 0644 the file
        // was first written with.
        EXPECT_EQ(st.st_mode & 07777, 0777u) << "the link's mode";
        EXPECT_EQ(st.st_mtime, f.mtime);
    }
    // One file with two further hard links.
    struct stat a = Stat(h, 102, "/f2"), b = Stat(h, 102, "/sub/f2b"), c = Stat(h, 102, "/sub/f2c");
    // The three names of /f2 still share one inode after the restore, so the hard links were kept
    // together.
    EXPECT_EQ(a.st_nlink, 3u);
    EXPECT_EQ(b.st_ino, a.st_ino);
    EXPECT_EQ(c.st_ino, a.st_ino);
    // Only the original names remain, so no temporary copy is left behind.
    EXPECT_EQ(Names(h, 102, ""), (Lines{"f1", "f2", "f3", "sub"}));
    EXPECT_EQ(Names(h, 102, "/sub"), (Lines{"f2b", "f2c", "keep"}));
    EXPECT_EQ(KqcacheLines(h.ConfText(102)), Lines{});
    struct stat lock;
    EXPECT_NE(lstat(h.Path("/kq/lock/102.lck").c_str(), &lock), 0) << "the lock is released";
}

// Each case attaches its caches in order, runs kquncache and checks the KQCACHE line and which
// names end as files or links. Removing c1 from "c1 c2" leaves " c2", keeping the space that stood
// before c2. Removing c1 from "c1x c1" leaves "c1x ", so a name that only begins another is left
// alone. A cache with no links still leaves the list, here with 0 symlinks and the no-caches
// message.
TEST(UncacheStopped, KqcacheRewrite) {
    const std::string long_name = "/" + std::string(250, 'L');
    const std::string long_private = "/kq/private/102/root" + long_name;
    const FileSpec f1 = {"/f1", Pattern(1000, 1)}, f3 = {"/f3", Pattern(10000, 3)};
    // Attached into c2 and then renamed to long_name, whose 250-character name leaves 250 + 6 =
    // 256 bytes for a temporary name, one more than the usual 255-byte name limit.
    const FileSpec short_file = {"/s", Pattern(300, 4)};  // renamed to long_name once attached
    struct Case {
        const char *label;
        std::vector<std::pair<std::string, std::vector<FileSpec>>> caches;  // attached in order
        Lines args;
        int rc;
        std::string err;  // after the optimisation line
        Lines kqcache;
        Lines restored, linked;
    } cases[] = {
        {"one of two",
         {{"c1", {f1}}, {"c2", {f3}}},
         {"102", "c1"},
         0,
         Walk(102, {1}) + Stats(102, 1, {{"c1", "1000"}}),
         {"KQCACHE=\" c2\""},
         {"/f1"},
         {"/f3"}},
        {"the only cache",
         {{"c1", {f1, f3}}},
         {"102", "c1"},
         0,
         Walk(102, {2}) + Stats(102, 2, {{"c1", "10K"}}),
         {},
         {"/f1", "/f3"},
         {}},
        {"--all, full success",
         {{"c1", {f1}}, {"c2", {f3}}},
         {"-a", "102"},
         0,
         Walk(102, {2}) + Stats(102, 2, {{"c1", "1000"}, {"c2", "9K"}}),
         {},
         {"/f1", "/f3"},
         {}},
        {"--all, one cache failed",
         {{"c1", {f1}}, {"c2", {short_file}}},
         {"--all", "102"},
         1,
         Walk(102, {2}) + Stats(102, 2, {{"c1", "1000"}, {"c2", "300"}}) +
             "Failed to create temporary name for " + long_private +
             ". Aborting...\nFailed to detach from cache c2!\n",
         {"KQCACHE=\" c2\""},
         {"/f1"},
         {long_name}},
        {"no link left into the cache",
         {{"c1", {f1}}, {"c2", {}}},
         {"102", "c2"},
         0,
         Walk(102, {0}) + Stats(102, 0, {}),
         {"KQCACHE=\"c1 \""},
         {},
         {"/f1"}},
        {"a name that begins another",
         {{"c1x", {f3}}, {"c1", {f1}}},
         {"102", "c1"},
         0,
         Walk(102, {1}) + Stats(102, 1, {{"c1", "1000"}}),
         {"KQCACHE=\"c1x \""},
         {"/f1"},
         {"/f3"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        TestHost h;
        ASSERT_TRUE(h.ok());
        ASSERT_TRUE(h.AddContainer(102));
        for (const auto &cache : c.caches) {
            ASSERT_TRUE(h.WriteFiles(102, cache.second));
            ASSERT_TRUE(h.WriteCache(cache.first, cache.second));
            // Attach must turn every file of the cache into a link, so the count equals the number
            // of files.
            ASSERT_EQ(h.Attach(102, cache.first), static_cast<int>(cache.second.size()));
        }
        // A link name with no room for the six characters of a temporary
        // name makes the copy of its cache fail.
        if (c.linked == Lines{long_name}) {
            ASSERT_EQ(rename(h.File(102, "/s").c_str(), h.File(102, long_name).c_str()), 0);
        }
        kqsim::RunResult r = h.Run(c.args);
        EXPECT_EQ(r.status, c.rc);
        EXPECT_EQ(r.err, Optimize(102) + c.err);
        EXPECT_EQ(h.Log(), StoppedLog(102));
        EXPECT_EQ(KqcacheLines(h.ConfText(102)), c.kqcache);
        for (const std::string &p : c.restored)
            EXPECT_EQ(Entry(h, 102, p, "").substr(0, 5), "file:") << p;
        for (const std::string &p : c.linked)
            EXPECT_EQ(Entry(h, 102, p, "").substr(0, 5), "link:") << p;
        // The top directory holds exactly the restored and linked names, for example a single name
        // when nothing is restored and only /f1 stays linked.
        EXPECT_EQ(Names(h, 102, "").size(), c.restored.size() + c.linked.size())
            << "no temporary copy left";
    }
}

// The configuration is replaced by the container's own text, placed at BODY, with KQCACHE at
// either end and with or without a final newline. After c2 is removed the KQCACHE line moves to
// the end and ends with a newline. After c1 is removed too, the line is dropped. From "  c2 c1",
// removing c2 keeps its spaces: two leading ones plus the one after c2 give "   c1".
TEST(UncacheStopped, KqcacheRewriteKeepsEveryLineWhole) {
    const FileSpec f1 = {"/f1", Pattern(1000, 1)}, f3 = {"/f3", Pattern(10000, 3)};
    struct Case {
        const char *label;
        std::string before;  // "BODY": the other lines, without a final newline
        std::string after_c2, after_both;
    } cases[] = {
        {"no final newline, KQCACHE first", "KQCACHE=\"c1 c2\"\nBODY", "BODY\nKQCACHE=\"c1 \"\n",
         "BODY\n"},
        {"KQCACHE last, no final newline", "BODY\nKQCACHE=\"c1 c2\"", "BODY\nKQCACHE=\"c1 \"\n",
         "BODY\n"},
        {"leading spaces of the value", "BODY\nKQCACHE=\"  c2 c1\"\n", "BODY\nKQCACHE=\"   c1\"\n",
         "BODY\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        TestHost h;
        ASSERT_TRUE(h.ok());
        ASSERT_TRUE(h.AddContainer(102));
        std::string body = h.ConfText(102);
        // Dropping the final newline lets a case put BODY where the file has no newline at its
        // end.
        ASSERT_EQ(body.back(), '\n');
        body.pop_back();
        for (const auto &cache : {std::make_pair("c1", f1), std::make_pair("c2", f3)}) {
            ASSERT_TRUE(h.WriteFiles(102, {cache.second}));
            ASSERT_TRUE(h.WriteCache(cache.first, {cache.second}));
            ASSERT_EQ(h.Attach(102, cache.first), 1);
        }
        // The text is taken by copy, and only the first "BODY" is replaced.
        auto with_body = [&](std::string text) { return text.replace(text.find("BODY"), 4, body); };
        ASSERT_TRUE(h.SetConfText(102, with_body(c.before)));

        // c2 goes first, so the second run has to read the file written by the first.
        kqsim::RunResult r = h.Run({"102", "c2"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, Optimize(102) + Walk(102, {1}) + Stats(102, 1, {{"c2", "9K"}}));
        EXPECT_EQ(h.ConfText(102), with_body(c.after_c2));
        // The rewritten file serves the next run.
        r = h.Run({"102", "c1"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, Optimize(102) + Walk(102, {1}) + Stats(102, 1, {{"c1", "1000"}}));
        EXPECT_EQ(h.ConfText(102), with_body(c.after_both));
    }
}

// In test mode a run without --skipoptimize still runs kqfsutil and reads the quota, but it never
// turns the quota on or off, never touches the configuration and leaves every link in place. With
// --skipoptimize only the quota read is logged.
TEST(UncacheStopped, TestModeChangesNothingButOptimises) {
    struct Case {
        Lines args;
        std::string err_head;
        Lines log;
    } cases[] = {
        {{"-t", "102", "c1"},
         Optimize(102),
         {"kqfsutil --oA=do -t /kq/template /kq/private/102", "kqquota -b show 102"}},
        {{"--test", "--skipoptimize", "102", "c1"}, "", {"kqquota -b show 102"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[1]);
        TestHost h;
        ASSERT_TRUE(StandardContainer(&h));
        std::string conf = h.ConfText(102);
        kqsim::RunResult r = h.Run(c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, c.err_head + Walk(102, {3, 3}) + Stats(102, 3, {{"c1", "13K"}}));
        EXPECT_EQ(h.Log(), c.log);
        EXPECT_EQ(h.ConfText(102), conf);
        for (const FileSpec &f : kFiles) {
            EXPECT_EQ(Entry(h, 102, f.path, f.content), "link:////kqcaches/c1" + f.path);
        }
        EXPECT_EQ(Names(h, 102, ""), (Lines{"f1", "f2", "f3", "sub"}));
    }
}

// Every case starts from the standard container plus an optional setup. Each must leave stdout and
// the command log empty, keep 102's configuration and links, and leave the lock file only where
// the case made one. "-5" is parsed as an option, so the refusal comes from option parsing with
// status 1. Caches missing from the list are named in argument order, c9 before c8, while the
// listed c1 is skipped.
TEST(UncacheRefusals, NothingIsTouched) {
    const std::string hint = "To still process this Container use --force option!\n";
    struct Case {
        const char *label;
        std::function<void(TestHost *)> setup;
        Lines args;
        int rc;
        std::string err;
        bool lock_left = false;
    } cases[] = {
        {"no operand", nullptr, {}, 34, Usage()},
        {"ID 0",
         nullptr,
         {"0", "c1"},
         34,
         "Not a number used while Virtual Private Server ID is expected: 0\n"},
        {"ID 12ab",
         nullptr,
         {"12ab", "c1"},
         34,
         "Not a number used while Virtual Private Server ID is expected: 12ab\n"},
        {"negative ID is an option",
         nullptr,
         {"-5", "c1"},
         1,
         "kquncache: invalid option -- '5'\n" + Usage()},
        {"unknown option",
         nullptr,
         {"--frobnicate", "102", "c1"},
         1,
         "kquncache: unrecognized option '--frobnicate'\n" + Usage()},
        {"no cache and no --all",
         nullptr,
         {"102"},
         35,
         "Please either specify cache names to detach Container 102 from\n"
         "or add --all option to detach it from all caches!\n"},
        {"version", nullptr, {"--version", "102"}, 0, "kquncache 6.0.0-2\n"},
        {"help", nullptr, {"-h"}, 0, Usage()},
        {"no KQCACHE line",
         [](TestHost *h) { ASSERT_TRUE(h->AddContainer(103)); },
         {"103", "c1"},
         8,
         "No caches listed in ve.conf for Container 103!\n" + hint},
        {"cache not listed",
         nullptr,
         {"102", "c9", "c1", "c8"},
         9,
         "Next cache(s) was not found in ve.conf for Container 102:\nc9, c8.\n" + hint},
        {"cache directory missing",
         [](TestHost *h) { ASSERT_TRUE(h->AddContainer(104, false, {"KQCACHE=\"c1 gone\""})); },
         {"104", "c1", "gone"},
         10,
         "Unable to find directories in the template area for the following caches:\ngone.\n"},
        {"configuration missing",
         nullptr,
         {"999", "c1"},
         7,
         "Unable to read configuration for VE 999 from /etc/sysconfig/kq-scripts/999.conf.\n"},
        {"container locked",
         [](TestHost *h) {
             // A lock file for 102 already present makes the run stop with 3 and stay in place,
             // hence lock_left.
             FILE *f = fopen(h->Path("/kq/lock/102.lck").c_str(), "w");
             ASSERT_NE(f, nullptr);
             fprintf(f, "1\ncaching\n");
             fclose(f);
         },
         {"102", "c1"},
         3,
         "Failed to lock Container 102\n",
         true},
        {"VE_PRIVATE missing",
         [](TestHost *h) {
             // Container 105 gets a configuration without VE_PRIVATE, so the run stops with 3
             // before touching anything.
             ASSERT_TRUE(h->SetConfText(105, "VE_ROOT=\"/kq/root/105\"\nKQCACHE=\"c1\"\n"));
         },
         {"105", "c1"},
         3,
         "Unable to read VE_PRIVATE and/or VE_ROOT from /etc/sysconfig/kq-scripts/105.conf\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        TestHost h;
        ASSERT_TRUE(StandardContainer(&h));
        // The setup runs after the standard container, so containers 103 to 105 exist beside 102,
        // and the checks below look at 102 only.
        if (c.setup) c.setup(&h);
        std::string conf = h.ConfText(102);
        kqsim::RunResult r = h.Run(c.args);
        EXPECT_EQ(r.status, c.rc);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(h.Log(), Lines{});
        EXPECT_EQ(h.ConfText(102), conf);
        for (const FileSpec &f : kFiles) {
            EXPECT_EQ(Entry(h, 102, f.path, f.content), "link:////kqcaches/c1" + f.path);
        }
        struct stat st;
        // The lock file exists afterwards only in the case that wrote it beforehand.
        EXPECT_EQ(lstat(h.Path("/kq/lock/102.lck").c_str(), &st) == 0, c.lock_left);
    }
}

}  // namespace
