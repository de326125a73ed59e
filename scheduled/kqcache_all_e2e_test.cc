// kqcache-all end to end: the script run inside simulated hosts.  A kqcache
// placed before the simulated one in PATH notes every call (its niceness,
// I/O class and arguments) in the test's temporary directory and then runs
// the simulated kqcache, so the calls and their effects can both be seen.
#include <ftw.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e_util.h"

namespace {

using e2e::ReadFile;
using e2e::WriteFile;

const char kPrefix[] = "kqcache-all: ";
const char kScriptsDir[] = "/etc/sysconfig/kq-scripts/";
// Settings of the runs that are not about priorities, and their calls.
const char kLowPriority[] = "NICE=3\nIONICE_CLASS=2\nIONICE_LEVEL=4\n";

std::string Env(const char *name) {
    const char *value = getenv(name);
    return value ? value : "";
}

// How the noting kqcache sees a run under `nice -n increment`, in I/O
// class `io` (as ionice prints it), with `args`.
std::string Call(int increment, const std::string &io, const std::string &args) {
    int niceness = getpriority(PRIO_PROCESS, 0) + increment;
    if (niceness > 19) niceness = 19;
    return "nice=" + std::to_string(niceness) + " io=" + io + " " + args;
}

std::string LowPriority(const std::string &args) { return Call(3, "best-effort: prio 4", args); }

// Replaces every `from` in *text by `to`.
void Replace(std::string *text, const std::string &from, const std::string &to) {
    for (size_t at = 0; (at = text->find(from, at)) != std::string::npos; at += to.size())
        text->replace(at, from.size(), to);
}

std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Number of entries below `dir` that refer to the global cache area: magic
// symlinks, and shortcuts (regular files with the sticky bit that hold the
// reference).
int CacheLinksBelow(const std::string &dir) {
    static int count;
    count = 0;
    nftw(
        dir.c_str(),
        [](const char *path, const struct stat *st, int, struct FTW *) {
            std::string text;
            if (S_ISLNK(st->st_mode)) text = e2e::LinkTarget(path);
            if (S_ISREG(st->st_mode) && (st->st_mode & S_ISVTX) != 0) text = ReadFile(path);
            if (text.rfind("////vc/", 0) == 0) count++;
            return 0;
        },
        16, FTW_PHYS);
    return count;
}

class KqcacheAll : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "runs programs in simulated hosts, which needs root";
        NewHost();
    }

    // A fresh host, with the noting kqcache in its temporary directory.
    void NewHost() {
        sim_ = std::make_unique<e2e::SimHost>("kqcache-all-e2e");
        ASSERT_TRUE(sim_->ok()) << kqsim::last_error();
        script_ = Env("KQ_SOURCE_DIR") + "/scheduled/kqcache-all";
        sim_bin_ = Env("KQ_SIM_BIN");
        ASSERT_FALSE(sim_bin_.empty()) << "KQ_SIM_BIN is not set";
        calls_ = sim_->scratch() + "/calls";
        fail_ = sim_->scratch() + "/fail";
        stamp_ = sim_->scratch() + "/state/last-clean";
        // Fails instead of running kqcache when its arguments are those in
        // the file `fail_`.
        std::string shim = R"sh(#!/bin/sh
echo "nice=$(nice) io=$(ionice) $*" >> @CALLS@
if [ "$*" = "$(cat @FAIL@ 2>/dev/null)" ]; then echo 'kqcache failed here' >&2; exit 4; fi
exec @SIM_BIN@/kqcache "$@"
)sh";
        Replace(&shim, "@CALLS@", calls_);
        Replace(&shim, "@FAIL@", fail_);
        Replace(&shim, "@SIM_BIN@", sim_bin_);
        ASSERT_TRUE(WriteFile(sim_->scratch() + "/bin/kqcache", shim, 0755));
    }

    // Containers made and filled with the same small tree, so that one run
    // over all of them caches files in each.
    void AddFilled(const std::vector<int> &ids) {
        for (int id : ids) {
            kqsim::ContainerSpec spec;
            spec.id = id;
            ASSERT_EQ(kqsim::add_container(sim_->host(), spec), 0) << kqsim::last_error();
        }
        kqsim::FillSpec fill;
        fill.ids = ids;
        fill.files = 12;
        ASSERT_EQ(kqsim::fill_containers(sim_->host(), fill), 0) << kqsim::last_error();
    }

    void WriteConf(const std::string &name, const std::string &text) {
        ASSERT_TRUE(WriteFile(sim_->Path(kScriptsDir + name), text));
    }

    // Runs the script with `args` inside the host, the noting kqcache first
    // in PATH.
    kqsim::RunResult Run(const std::vector<std::string> &args) {
        std::vector<std::string> argv = {"sh", script_};
        argv.insert(argv.end(), args.begin(), args.end());
        kqsim::RunOptions options;
        options.env = {"PATH=" + sim_->scratch() + "/bin:" + sim_bin_ +
                       ":/usr/sbin:/usr/bin:/sbin:/bin"};
        kqsim::RunResult result;
        if (kqsim::run_in_host(sim_->host(), argv, options, &result) != 0) {
            result.status = -1;
            result.err = std::string("run_in_host: ") + kqsim::last_error();
        }
        return result;
    }

    // Runs the script with the shipped settings file and then `settings`
    // (written to a file of the test) laid over it.
    kqsim::RunResult RunWith(const std::string &settings) {
        std::string file = sim_->scratch() + "/settings";
        EXPECT_TRUE(WriteFile(file, "CLEAN_STAMP=" + stamp_ + "\n" + settings));
        return Run({"--settings", Env("KQ_SOURCE_DIR") + "/scheduled/kqcache-all.default",
                    "--settings", file});
    }

    std::vector<std::string> Calls() const { return Lines(ReadFile(calls_)); }

    std::unique_ptr<e2e::SimHost> sim_;
    std::string script_, sim_bin_, calls_, fail_, stamp_;
};

// The nightly run: every usable container in one kqcache run (numerically
// ordered), the others reported; then a clean of each usable container,
// all under the configured nice and ionice.
TEST_F(KqcacheAll, CachesEveryUsableContainerInOneRunAndReportsTheOthers) {
    ASSERT_NO_FATAL_FAILURE(AddFilled({99, 101, 102, 103, 104, 108}));
    // 104 exists and holds files, but its configuration lacks VE_PRIVATE.
    WriteConf("104.conf", "VE_ROOT=\"/kq/root/$VEID\"\nOSTEMPLATE=\"centos-5\"\n");
    ASSERT_EQ(mkdir(sim_->Path(std::string(kScriptsDir) + "105.conf").c_str(), 0755), 0);
    WriteConf("106.conf", "VE_ROOT=\"/kq/root/$VEID\"\nVE_PRIVATE=\"/kq/private/$VEID\"\n");
    WriteConf("ve-basic.conf", "VE_ROOT=\"/kq/root/$VEID\"\nVE_PRIVATE=\"/kq/private/$VEID\"\n");
    ASSERT_EQ(symlink("101.conf", sim_->Path(std::string(kScriptsDir) + "107.conf").c_str()), 0);
    // 108 is usable, but locked by a living process: this test.
    const std::string pid = std::to_string(getpid());
    ASSERT_TRUE(WriteFile(sim_->Path("/kq/lock/108.lck"), pid + "\ncaching\n"));

    time_t before = time(nullptr);
    kqsim::RunResult r = RunWith("NICE=5\nIONICE_CLASS=2\nIONICE_LEVEL=\"6\"\n");
    time_t after = time(nullptr);

    std::string skipped;
    for (const std::string &line : std::vector<std::string>{
             "104.conf: no VE_PRIVATE", "105.conf: not a regular file",
             "106.conf: private area /kq/private/106 is not a directory",
             "107.conf: not a regular file", "108.conf: locked by process " + pid,
             "ve-basic.conf: not named by a container ID"})
        skipped += std::string(kPrefix) + "skipping " + kScriptsDir + line + "\n";
    EXPECT_EQ(r.err, skipped);
    EXPECT_EQ(r.out, std::string(kPrefix) + "caching containers 99 101 102 103\n" +     //
                         kPrefix + "cleaning the cache directory of container 99\n" +   //
                         kPrefix + "cleaning the cache directory of container 101\n" +  //
                         kPrefix + "cleaning the cache directory of container 102\n" +  //
                         kPrefix + "cleaning the cache directory of container 103\n");
    EXPECT_EQ(r.status, 3) << "usable containers done, others skipped";
    const std::string io = "best-effort: prio 6";
    EXPECT_EQ(Calls(), (std::vector<std::string>{Call(5, io, "99 101 102 103"),
                                                 Call(5, io, "-C 99"), Call(5, io, "-C 101"),
                                                 Call(5, io, "-C 102"), Call(5, io, "-C 103")}));
    // Files are cached only when a later container of the same run, or the
    // database, has them: every container of the run has some, 104 and 108
    // none.
    for (int id : {99, 101, 102, 103})
        EXPECT_GT(CacheLinksBelow(kqsim::files_dir(sim_->host(), id)), 0) << "container " << id;
    for (int id : {104, 108}) EXPECT_EQ(CacheLinksBelow(kqsim::files_dir(sim_->host(), id)), 0);
    std::string stamp = ReadFile(stamp_);
    long long noted = atoll(stamp.c_str());
    EXPECT_TRUE(noted >= before && noted <= after && stamp == std::to_string(noted) + "\n")
        << stamp;
}

struct CleanCase {
    const char *name;
    std::string settings;
    long long stamp_age_days;  // -1: no stamp; 1000000: a stamp that is no number
    bool cleans;
};

// Whether the clean runs after the cache run, by CLEAN_INTERVAL_DAYS and
// the stamp of the last clean; the stamp changes only when it ran.
TEST_F(KqcacheAll, CleansWhenTheIntervalHasPassed) {
    const std::vector<CleanCase> cases = {
        {"never cleaned", "", -1, true},
        {"cleaned 8 days ago", "CLEAN_INTERVAL_DAYS=7\n", 8, true},
        {"cleaned 6 days ago", "CLEAN_INTERVAL_DAYS=7\n", 6, false},
        {"cleaned 1 day ago, daily", "CLEAN_INTERVAL_DAYS=1\n", 1, true},
        {"cleaning off", "CLEAN_INTERVAL_DAYS=0\n", -1, false},
        {"stamp in the future", "", -2, true},
        {"stamp not a number", "", 1000000, true},
    };
    for (const CleanCase &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(NewHost());
        ASSERT_NO_FATAL_FAILURE(AddFilled({101, 102}));
        std::string old_stamp;
        if (c.stamp_age_days == 1000000) {
            old_stamp = "yesterday\n";
        } else if (c.stamp_age_days != -1) {
            old_stamp = std::to_string(time(nullptr) - c.stamp_age_days * 86400) + "\n";
        }
        if (!old_stamp.empty()) {
            ASSERT_TRUE(WriteFile(stamp_, old_stamp));
        }

        kqsim::RunResult r = RunWith(c.settings + kLowPriority);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        std::vector<std::string> expected = {LowPriority("101 102")};
        if (c.cleans) {
            expected.push_back(LowPriority("-C 101"));
            expected.push_back(LowPriority("-C 102"));
        }
        EXPECT_EQ(Calls(), expected);
        std::string stamp = ReadFile(stamp_);
        if (c.cleans) {
            EXPECT_NE(stamp, old_stamp);
            EXPECT_GE(atoll(stamp.c_str()), time(nullptr) - 60) << stamp;
        } else {
            EXPECT_EQ(stamp, old_stamp);
        }
    }
}

// A failed kqcache run makes the status 1 and is reported; a failed cache
// run is followed by no clean, a failed clean by the other cleans, and the
// stamp is left for the next run to clean again.
TEST_F(KqcacheAll, ReportsFailedKqcacheRuns) {
    ASSERT_NO_FATAL_FAILURE(AddFilled({101, 102}));
    // The global lock held by a living process: this test.
    ASSERT_TRUE(
        WriteFile(sim_->Path("/kq/lock/kqcache.lck"), std::to_string(getpid()) + "\nrunning\n"));
    kqsim::RunResult r = RunWith(kLowPriority);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, std::string(kPrefix) + "caching containers 101 102\n");
    EXPECT_EQ(r.err,
              std::string("Another copy of kqcache seems to be running...\nPlease try later!\n") +
                  kPrefix + "kqcache exited with status 1\n");
    EXPECT_EQ(Calls(), std::vector<std::string>{LowPriority("101 102")});
    EXPECT_EQ(ReadFile(stamp_), "");

    ASSERT_EQ(unlink(sim_->Path("/kq/lock/kqcache.lck").c_str()), 0);
    ASSERT_TRUE(WriteFile(calls_, ""));
    ASSERT_TRUE(WriteFile(fail_, "-C 101\n"));
    r = RunWith(kLowPriority);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string("kqcache failed here\n") + kPrefix +
                         "kqcache -C 101 exited with status 4\n");
    EXPECT_EQ(Calls(), (std::vector<std::string>{LowPriority("101 102"), LowPriority("-C 101"),
                                                 LowPriority("-C 102")}));
    EXPECT_EQ(ReadFile(stamp_), "");
}

struct NoRunCase {
    const char *name;
    std::vector<std::string> args;  // empty: the settings below
    std::string settings;
    std::string conf;  // written as 101.conf when not empty
    int status;
    std::string err;
};

// Runs that start no kqcache: bad usage and settings, and hosts without a
// usable container.
TEST_F(KqcacheAll, RunsWithoutKqcache) {
    const std::string usage = "Usage: kqcache-all [--settings FILE]\n";
    const std::string p = kPrefix;
    const std::vector<NoRunCase> cases = {
        {"unknown argument", {"101"}, "", "", 2, p + "unknown argument: 101\n" + usage},
        {"missing settings file",
         {"--settings", "/nonexistent/settings"},
         "",
         "",
         2,
         p + "cannot read settings file /nonexistent/settings\n" + usage},
        {"unknown setting",
         {},
         "CLEAN_INTERVAL_DAY=1\n",
         "",
         2,
         p + "@SETTINGS@: unknown setting CLEAN_INTERVAL_DAY\n" + usage},
        {"not an assignment",
         {},
         "NICE 5\n",
         "",
         2,
         p + "@SETTINGS@: not a KEY=VALUE line: NICE 5\n" + usage},
        {"bad nice",
         {},
         "NICE=20\n",
         "",
         2,
         p + "NICE is not a number from -20 to 19: 20\n" + usage},
        {"bad interval",
         {},
         "CLEAN_INTERVAL_DAYS=-1\n",
         "",
         2,
         p + "CLEAN_INTERVAL_DAYS is not a number of days: -1\n" + usage},
        {"bad I/O class",
         {},
         "IONICE_CLASS=idle\n",
         "",
         2,
         p + "IONICE_CLASS is not 1, 2, 3 or empty: idle\n" + usage},
        {"bad I/O level",
         {},
         "IONICE_LEVEL=8\n",
         "",
         2,
         p + "IONICE_LEVEL is not a number from 0 to 7 or empty: 8\n" + usage},
        {"relative stamp",
         {},
         "CLEAN_STAMP=last-clean\n",
         "",
         2,
         p + "CLEAN_STAMP is not an absolute path: last-clean\n" + usage},
        {"no containers", {}, "", "", 0, p + "no container to cache\n"},
        {"only an unusable one",
         {},
         "",
         "VE_PRIVATE=/kq/private/101\n",
         3,
         p + "skipping /etc/sysconfig/kq-scripts/101.conf: no VE_ROOT\n" + p +
             "no container to cache\n"},
    };
    for (const NoRunCase &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(NewHost());
        if (!c.conf.empty()) {
            ASSERT_NO_FATAL_FAILURE(WriteConf("101.conf", c.conf));
        }
        std::string settings = sim_->scratch() + "/settings";
        ASSERT_TRUE(WriteFile(settings, "CLEAN_STAMP=" + stamp_ + "\n" + c.settings));
        kqsim::RunResult r =
            Run(c.args.empty() ? std::vector<std::string>{"--settings", settings} : c.args);
        std::string err = c.err;
        Replace(&err, "@SETTINGS@", settings);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, err);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(ReadFile(calls_), "");
    }
}

}  // namespace
