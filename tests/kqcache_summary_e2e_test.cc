// kqcache end to end: the summary of a run on standard output, the error
// status for scheduled runs, and the progress line's silence when standard
// error is no terminal.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <sstream>

#include "tests/kqcache_fixture.h"

namespace kqcache_e2e {
namespace {

// The "label: value" lines of a summary.
std::map<std::string, std::string> Figures(const std::string &out) {
    std::map<std::string, std::string> figures;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        size_t colon = line.find(':');
        if (colon == std::string::npos) {
            figures["(bad line)"] += line;
            continue;
        }
        size_t value = line.find_first_not_of(' ', colon + 1);
        figures[line.substr(0, colon)] = value == std::string::npos ? "" : line.substr(value);
    }
    return figures;
}

const char *const kUuids[] = {"11111111-2222-4333-8444-000000000101",
                              "11111111-2222-4333-8444-000000000102",
                              "11111111-2222-4333-8444-000000000103"};

// Three containers: /a in 101 and 102, /b in all three (103's copy cannot
// be cached), /c in 101 and 102 (busy in 102), /u in 101 only, and /h
// with a second name /h2 in 101 and 102.
bool Populate(TestHost &h) {
    for (int i = 0; i < 3; i++) h.Add(101 + i, ContainerOpts().Uuid(kUuids[i]));
    const std::string a = Bytes(5000, 1), b = Bytes(3000, 2), c = Bytes(2500, 3),
                      u = Bytes(4000, 4), hl = Bytes(2100, 5);
    if (!h.ok() || !h.Write({101, 102}, "/a", a) || !h.Write({101, 102, 103}, "/b", b) ||
        !h.Write({101, 102}, "/c", c) || !h.Write({101}, "/u", u) ||
        !h.Write({101, 102}, "/d/h", hl)) {
        return false;
    }
    for (int id : {101, 102}) {
        if (link(h.File(id, "/d/h").c_str(), h.File(id, "/d/h2").c_str()) != 0) return false;
    }
    return kqsim::set_file_fault(h.host(), 102, "/c", "busy") == 0 &&
           kqsim::set_file_fault(h.host(), 103, "/b", "cachefail") == 0;
}

// The figures match what the run did to the host and its database; the
// messages on standard error are those of the same run without the new
// options (the progress line stays off without a terminal).
TEST(KqcacheSummary, FiguresOfARunAndOfTheNext) {
    TestHost h, twin;
    ASSERT_TRUE(Populate(h) && Populate(twin));
    kqsim::RunResult plain = twin.Run({"101", "102", "103"});
    kqsim::RunResult r = h.Run({"--print-summary", "--progress", "101", "102", "103"});
    EXPECT_EQ(r.status, 0) << Show(r);
    EXPECT_EQ(plain.status, 0) << Show(plain);
    EXPECT_EQ(r.err, plain.err);
    EXPECT_EQ(plain.out, "");
    EXPECT_NE(r.err.find("Failed to cache (VEFS_CACHE_MARKED"), std::string::npos) << r.err;

    std::map<std::string, std::string> f = Figures(r.out);
    const std::map<std::string, std::string> expected = {
        {"containers processed", "3"},
        {"containers skipped", "0"},
        {"containers spooled", "0"},
        {"containers failed", "0"},
        {"candidate files", "12"},
        {"candidate bytes", std::to_string(2 * 5000 + 3 * 3000 + 2 * 2500 + 4000 + 4 * 2100)},
        {"files cached by this run", "5"},
        {"bytes cached by this run", std::to_string(5000 + 5000 + 3000 + 3000 + 2500)},
        {"files already cached", "0"},
        {"files not cached (no identical file)", "1"},
        {"files skipped (hard links)", "4"},
        {"files skipped (busy)", "1"},
        {"files skipped (changed while examined)", "0"},
        {"files skipped (cache file exists)", "0"},
        {"files skipped (other)", "0"},
        {"files failed (cannot open)", "0"},
        {"files failed (cannot read)", "0"},
        {"files failed (database)", "0"},
        {"files failed (cache directory)", "0"},
        {"files failed (hard link)", "0"},
        {"files failed (cache request)", "1"},
        {"files failed (cached copy missing)", "0"},
        {"files failed (other)", "0"},
        {"bytes now shared", "10500"},
        {"bytes saved", "8000"},
    };
    EXPECT_EQ(f, expected) << r.out;

    // What the database holds: the uses made by the run, their bytes.
    EXPECT_EQ(Query(h, "SELECT count(*), sum(size) FROM caches JOIN files USING (id);"),
              std::vector<std::string>{"5|18500"});
    EXPECT_EQ(Query(h, "SELECT sum(size) FROM files;"), std::vector<std::string>{"10500"});
    EXPECT_EQ(Files(h.Path("/kq/template/vc/" + std::string(kUuids[0]))),
              (std::vector<std::string>{"/___/a", "/___/b", "/___/c"}));

    // The next run finds the links it made; only the busy copy is left
    // to cache, and it stays busy.
    r = h.Run({"--print-summary", "101", "102"});
    EXPECT_EQ(r.status, 0) << Show(r);
    f = Figures(r.out);
    EXPECT_EQ(f["files already cached"], "5") << r.out;
    EXPECT_EQ(f["candidate files"], "6") << r.out;
    EXPECT_EQ(f["files cached by this run"], "0") << r.out;
    EXPECT_EQ(f["files skipped (busy)"], "1") << r.out;
    EXPECT_EQ(f["files not cached (no identical file)"], "1") << r.out;
    EXPECT_EQ(f["bytes now shared"], "10500") << r.out;
}

// A run that finds the global lock held hands its request to the spool:
// it reads no database, and says so.
TEST(KqcacheSummary, SpooledRun) {
    TestHost h;
    h.Add(101);
    ASSERT_TRUE(h.ok() && h.WriteLock("kqcache.lck", getpid()));
    kqsim::RunResult r = h.Run({"--skiplock", "--print-summary", "--error-status", "-d", "101"});
    EXPECT_EQ(r.status, 0) << Show(r);
    std::map<std::string, std::string> f = Figures(r.out);
    EXPECT_EQ(f["containers spooled"], "1") << r.out;
    EXPECT_EQ(f["containers processed"], "0") << r.out;
    EXPECT_EQ(f["bytes now shared"], "unknown") << r.out;
    EXPECT_EQ(f["bytes saved"], "unknown") << r.out;
    EXPECT_EQ(h.Spool().size(), 1u);
}

// --error-status: 12 when files or containers failed, 0 otherwise; the
// status of a run without it never changes.
TEST(KqcacheSummary, ErrorStatus) {
    struct Case {
        const char *what;
        std::string fault;  // on 102's /f
        bool umount_fails;
        bool error_status;
        int status;
    };
    const Case cases[] = {
        {"clean run", "", false, true, 0},
        {"busy file is a skip", "busy", false, true, 0},
        {"refused cache request", "cachefail", false, true, 12},
        {"refused cache request, plain", "cachefail", false, false, 0},
        {"unmount failed", "", true, true, 12},
        {"unmount failed, plain", "", true, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TestHost h;
        h.Add(101);
        h.Add(102);
        ASSERT_TRUE(h.ok() && h.Write({101, 102}, "/f", Bytes(3000, 9)));
        ASSERT_EQ(kqsim::set_file_fault(h.host(), 102, "/f", c.fault), 0);
        if (c.umount_fails) {
            ASSERT_EQ(kqsim::set_command_failure(h.host(), "kqctl.umount", 1), 0);
        }
        std::vector<std::string> args = {"101", "102"};
        if (c.error_status) args.insert(args.begin(), "--error-status");
        kqsim::RunResult r = h.Run(args);
        EXPECT_EQ(r.status, c.status) << Show(r);
        EXPECT_EQ(r.out, "");
    }
}

}  // namespace
}  // namespace kqcache_e2e
