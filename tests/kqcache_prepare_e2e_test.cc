// kqcache end to end: a preparation that fails leaves no container mounted
// that the run mounted, and keeps mounted what was mounted before it.
#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/kqcache_fixture.h"

namespace kqcache_e2e {
namespace {

// Container 101 mounted before the run, 102 not, and 103 that fails its
// preparation: `kqcache 101 102 103` (cache action).
TEST(KqcachePrepare, FailureUnmountsWhatTheRunMounted) {
    struct Case {
        std::string what;
        std::string fault;   // of 103: "no VE_ROOT", "unknown", "no root", "bad UUID"
        // Parsed with std::stoi as the exit status every "kqctl umount" gets.
        std::string umount;  // status of a failing "kqctl umount" ("" none)
        std::string err;
        // The kqctl commands the host records, in order; 101 never appears because it was mounted
        // before the run.
        std::vector<std::string> log;
        // Containers still mounted after the run.
        std::vector<int> mounts;
    };
    const std::string conf = "/etc/sysconfig/kq-scripts/103.conf";
    const std::string m102 = "kqctl --skiplock mount 102", u102 = "kqctl --skiplock umount 102";
    const std::string m103 = "kqctl --skiplock mount 103", u103 = "kqctl --skiplock umount 103";
    const std::vector<Case> cases = {
        {"no VE_ROOT",
         "no VE_ROOT",
         "",
         M("Unable to read VE_ROOT from %s\n", conf.c_str()),
         {m102, u102},
         {101}},
        {"unknown container",
         "unknown",
         "",
         M("kqctl_conf_open: %s\n",
           "Unable to open /etc/sysconfig/kq-scripts/103.conf: No such file or directory"),
         {m102, u102},
         {101}},
        {"mount fails",
         "no root",
         "",
         "kqctl: cannot mount /kq/private/103/root on /kq/root/103: No such file or directory\n" +
             M("Failed to mount Container 103\n"),
         {m102, m103, u102},
         {101}},
        // Mounted by the run, the failing container itself is unmounted too.
        {"UUID unusable after the mount",
         "bad UUID",
         "",
         M("Unable to get/set UUID for Container 103\n"),
         {m102, m103, u102, u103},
         {101}},
        {"unmount fails",
         "no VE_ROOT",
         "3",
         M("Unable to read VE_ROOT from %s\n", conf.c_str()) +
             "kqctl: simulated failure (status 3)\n" + M("Failed to UMOUNT Container 102\n"),
         {m102, u102},
         {101, 102}},
    };
    const std::string f = Bytes(3000, 51);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TestHost h;
        h.Add(101, ContainerOpts().Mounted());
        h.Add(102);
        kqsim::ContainerSpec spec;
        spec.id = 103;
        // 103 gets no generated UUID and instead a configured UUID line that the run cannot use
        // after mounting it.
        if (c.fault == "bad UUID") {
            spec.with_uuid = false;
            spec.extra_lines = {"UUID=\"0000/000-0000-4000-8000-000000000103\""};
        }
        // "unknown" adds no container, so 103.conf does not exist.
        if (c.fault != "unknown") {
            ASSERT_EQ(kqsim::add_container(h.host(), spec), 0) << kqsim::last_error();
        }
        ASSERT_TRUE(h.ok() && h.Write({101, 102}, "/f", f));
        if (c.fault == "no VE_ROOT") {
            std::string text = h.ConfText(103);
            size_t at = text.find("VE_ROOT=");
            ASSERT_NE(at, std::string::npos);
            // Erases from "VE_ROOT=" through its newline, removing the whole line.
            text.erase(at, text.find('\n', at) + 1 - at);
            ASSERT_TRUE(WriteFile(kqsim::conf_path(h.host(), 103), text));
        }
        if (c.fault == "no root") {
            // Without its mount point, kqctl mount of 103 fails.
            ASSERT_EQ(rmdir(h.Path("/kq/root/103").c_str()), 0);
        }
        if (!c.umount.empty()) {
            // With unmounting failing, 102 stays mounted, hence {101, 102} in that case.
            ASSERT_EQ(kqsim::set_command_failure(h.host(), "kqctl.umount", std::stoi(c.umount)), 0);
        }

        kqsim::RunResult r = h.Run({"101", "102", "103"});
        // Every case ends with status 3.
        EXPECT_EQ(r.status, 3) << Show(r);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(h.Log(), c.log);
        EXPECT_EQ(h.Mounts(), c.mounts);
        // No lock file may remain after a failed run.
        EXPECT_TRUE(Files(h.Path("/kq/lock")).empty());
        EXPECT_EQ(Entry(h, 101, "/f", f), "file");
        EXPECT_EQ(Entry(h, 102, "/f", f), "file");
        // Nothing is cached: the failure stops the run before 101's and 102's /f become shortcuts.
        EXPECT_TRUE(Uses(h).empty());
    }
}

}  // namespace
}  // namespace kqcache_e2e
