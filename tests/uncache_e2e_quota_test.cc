// kquncache end to end: the quota test, the platform commands around the
// restore and how their failures end a run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/uncache_e2e_util.h"

namespace {

using namespace uncache_e2e;
using Lines = std::vector<std::string>;

// Each case builds a fresh host whose only file /q, c.size bytes long, is linked into cache c1,
// sets the block quota, and runs kquncache. The need is the size rounded up to whole KiB: 1025
// bytes need 2, and 99 + 2 = 101 passes the hard limit of 100, so the run ends with 53 and /q
// stays a link. With 98 used, 98 + 2 = 100 only reaches the limit and the file is restored. Under
// --noquota the hard-limit message still prints, but the run goes on to 0.
TEST(UncacheQuota, NeedIsTheByteTotalInWholeKiB) {
    const std::string hard = "ERROR: Uncaching Container 102 will exceed quota hardlimit!\n";
    const std::string soft = "WARNING: Uncaching Container 102 will exceed quota softlimit!\n";
    // used, soft_limit and hard_limit are the block figures handed to the simulated quota; message
    // is what standard error carries after the statistics; restored says whether /q ends as a
    // regular file.
    struct Case {
        const char *label;
        size_t size;
        uint32_t used, soft_limit, hard_limit;
        bool noquota;
        int rc;
        std::string message;
        bool restored;
    } cases[] = {
        {"1 byte needs 1 KiB", 1, 99, 100, 100, false, 0, "", true},
        {"1024 bytes need 1 KiB", 1024, 99, 100, 100, false, 0, "", true},
        {"1025 bytes need 2 KiB", 1025, 99, 100, 100, false, 53, hard, false},
        {"usage plus need equal to the hard limit", 1025, 98, 100, 100, false, 0, "", true},
        {"one block more under --noquota", 1025, 99, 100, 100, true, 0, hard, true},
        {"hard limit 0", 1, 0, 0, 0, false, 53, hard, false},
        {"soft limit", 1, 50, 50, 100, false, 0, soft, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        TestHost h;
        // Only path and content are given, so owner and times come from FileSpec's defaults.
        FileSpec file = {"/q", Pattern(c.size, 9)};
        ASSERT_TRUE(h.ok());
        ASSERT_TRUE(h.AddContainer(102));
        ASSERT_TRUE(h.WriteFiles(102, {file}));
        ASSERT_TRUE(h.WriteCache("c1", {file}));
        // Attach returns how many names it turned into links, so exactly one is expected here.
        ASSERT_EQ(h.Attach(102, "c1"), 1);
        kqsim::QuotaFigures figures;
        figures.block_used = c.used;
        figures.block_soft = c.soft_limit;
        figures.block_hard = c.hard_limit;
        // These figures are what the run later reads back through "kqquota -b show".
        ASSERT_EQ(kqsim::set_quota(h.host(), 102, figures), 0);
        Lines args = {"102", "c1"};
        // The option goes before the operands, as the other cases pass options.
        if (c.noquota) args.insert(args.begin(), "--noquota");
        kqsim::RunResult r = h.Run(args);
        EXPECT_EQ(r.status, c.rc);
        // The size column shows the plain byte count for every size used here, so it is built with
        // std::to_string(c.size).
        EXPECT_EQ(r.err, Optimize(102) + Walk(102, {1}) +
                             Stats(102, 1, {{"c1", std::to_string(c.size)}}) + c.message);
        EXPECT_EQ(h.Log(), StoppedLog(102)) << "the quota is switched off on every exit";
        EXPECT_EQ(Entry(h, 102, "/q", file.content),
                  c.restored ? "file:" + std::to_string(c.size) + ":OK" : "link:////kqcaches/c1/q");
        EXPECT_EQ(KqcacheLines(h.ConfText(102)), c.restored ? Lines{} : Lines{"KQCACHE=\"c1\""});
    }
}

// What a stand-in command made to fail prints on standard error.
std::string Failure(const std::string &command, int status) {
    // Takes the command name and the status it was made to return, and ends the text with a
    // newline.
    return command + ": simulated failure (status " + std::to_string(status) + ")\n";
}

TEST(UncacheQuota, PlatformCommands) {
    const std::string stats = Walk(102, {3, 3}) + Stats(102, 3, {{"c1", "13K"}});
    // The first two commands of a stopped run; the optimisation case expects the log to stop after
    // them and turn the quota off.
    const Lines on_fsutil = {"kqquota on 102", "kqfsutil --oA=do -t /kq/template /kq/private/102"};
    struct Case {
        const char *label;
        // A name with a dot, such as "kqquota.show", picks one verb of the command; a bare name
        // picks the whole command.
        const char *fail;  // command (and verb) made to fail
        int status;
        // When set, this stands in for what the show command prints, so its parsing can be driven
        // to failure.
        const char *quota_text;  // printed by "kqquota -b show" instead
        Lines args;
        int rc;
        std::string err;
        Lines log;
        bool restored;
    } cases[] = {
        {"second quota line missing",
         nullptr,
         0,
         "10 20 30\n",
         {"102", "c1"},
         51,
         Optimize(102) + "Error while reading inode quota for Container 102\n",
         StoppedLog(102),
         false},
        {"quota unreadable",
         "kqquota.show",
         1,
         nullptr,
         {"102", "c1"},
         50,
         Optimize(102) + Failure("kqquota", 1) +
             "Error while reading block quota for Container 102\n",
         StoppedLog(102),
         false},
        {"optimisation fails",
         "kqfsutil",
         3,
         nullptr,
         {"102", "c1"},
         5,
         "Optimizing private area for Container 102 ..." + Failure("kqfsutil", 3) +
             "Failed (return code 768)\n"
             "Use --skipoptimize option to cache without optimizing!\n",
         {on_fsutil[0], on_fsutil[1], "kqquota off 102"},
         false},
        {"--skipoptimize",
         nullptr,
         0,
         nullptr,
         {"--skipoptimize", "102", "c1"},
         0,
         stats,
         {"kqquota on 102", "kqquota -b show 102", "kqquota off 102"},
         true},
        {"quota on fails",
         "kqquota.on",
         1,
         nullptr,
         {"102", "c1"},
         0,
         Failure("kqquota", 1) + "Failed to turn quota on for Container 102\n" + Optimize(102) +
             stats,
         StoppedLog(102),
         true},
        {"quota off fails",
         "kqquota.off",
         2,
         nullptr,
         {"102", "c1"},
         0,
         Optimize(102) + stats + Failure("kqquota", 2) +
             "Failed to turn quota off for Container 102\n",
         StoppedLog(102),
         true},
        {"quiet",
         nullptr,
         0,
         nullptr,
         {"-q", "102", "c1"},
         0,
         Optimize(102) +
             "\rProcessing Container 102\t         3...\rProcessing Container 102\t         3...",
         {"kqquota -q on 102", "kqfsutil -q --oA=do -t /kq/template /kq/private/102",
          "kqquota -b show 102", "kqquota -q off 102"},
         true},
        {"two -v",
         nullptr,
         0,
         nullptr,
         {"-vv", "102", "c1"},
         0,
         Optimize(102) + Walk(102, {3, 3}) +
             Stats(102, 3, {{"c1", "13K"}})
                 .replace(Stats(102, 3, {{"c1", "13K"}}).size() - 1, 1,
                          "Be sure that Container 102 has sufficient free disk quota to "
                          "hold these file sizes.\n"),
         {"kqquota -v on 102", "kqfsutil -v --oA=do -t /kq/template /kq/private/102",
          "kqquota -b show 102", "kqquota -v off 102"},
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        TestHost h;
        ASSERT_TRUE(StandardContainer(&h));
        if (c.fail != nullptr) {
            ASSERT_EQ(kqsim::set_command_failure(h.host(), c.fail, c.status), 0);
        }
        if (c.quota_text != nullptr) {
            ASSERT_EQ(kqsim::set_quota_text(h.host(), 102, c.quota_text), 0);
        }
        kqsim::RunResult r = h.Run(c.args);
        EXPECT_EQ(r.status, c.rc);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(h.Log(), c.log);
        for (const FileSpec &f : StandardFiles()) {
            // Only the five-character prefix is compared, so content and link target do not matter
            // here.
            EXPECT_EQ(Entry(h, 102, f.path, f.content).substr(0, 5), c.restored ? "file:" : "link:")
                << f.path;
        }
        EXPECT_EQ(KqcacheLines(h.ConfText(102)), c.restored ? Lines{} : Lines{"KQCACHE=\"c1\""});
    }
}

}  // namespace
