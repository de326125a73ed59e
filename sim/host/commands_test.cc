// The stand-in platform commands, run inside simulated hosts.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include "sim/host/host.h"
#include "sim/host/test_util.h"

namespace {

using kqsim::Host;
using kqsim::RunResult;
using kqtest::TempDir;

// Each test runs shell scripts inside a simulated host holding containers 101 (with /hello) and
// 102. TearDown compares the real host with a snapshot taken in SetUp, so a command that touches
// the real host fails the test.
class CommandsTest : public ::testing::Test {
 protected:
    void SetUp() override {
        before_ = kqsim::real_host_snapshot();
        ASSERT_EQ(0, kqsim::host_create(tmp_.path() + "/h", &host_));
        kqsim::ContainerSpec spec;
        spec.id = 101;
        ASSERT_EQ(0, kqsim::add_container(host_, spec));
        ASSERT_EQ(0, kqsim::write_file(kqsim::files_dir(host_, 101) + "/hello", "hello\n"));
        spec.id = 102;
        spec.extra_lines = {};
        ASSERT_EQ(0, kqsim::add_container(host_, spec));
    }
    void TearDown() override { EXPECT_EQ(before_, kqsim::real_host_snapshot()) << "the real host changed"; }
    // Only the launch must succeed; the script's own exit status and output come back in the
    // result.
    RunResult run(const std::string &script) {
        RunResult result;
        EXPECT_EQ(0, kqsim::run_in_host(host_, {"sh", "-c", script}, {}, &result)) << kqsim::last_error();
        return result;
    }
    std::vector<std::string> log() {
        std::vector<std::string> lines;
        EXPECT_EQ(0, kqsim::read_log(host_, &lines));
        return lines;
    }
    std::vector<std::string> before_;
    TempDir tmp_;
    Host host_;
};

TEST_F(CommandsTest, KqctlMountsAndUnmountsAndRecordsIt) {
    // After mount, /hello must be visible under /kq/root/101, 101 must be listed in sim/mounts,
    // and exactly one mountinfo line must show the mount point.
    RunResult r = run(
        "/usr/sbin/kqctl --skiplock mount 101 && cat /kq/root/101/hello && cat \"$KQSIM_HOST/sim/mounts\" &&"
        " grep -c \" /kq/root/101 \" /proc/self/mountinfo");
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("hello\n101\n1\n", r.out);
    EXPECT_EQ((std::vector<int>{101}), kqsim::mounted_containers(host_));

    // The mount made by the first run is seen again in this separate run. After umount, ls -A
    // prints nothing because the directory is empty.
    r = run("cat /kq/root/101/hello && /usr/sbin/kqctl --skiplock umount 101 && ls -A /kq/root/101 && echo done");
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("hello\ndone\n", r.out) << "the next run re-creates the mount; umount removes it";
    EXPECT_TRUE(kqsim::mounted_containers(host_).empty());
    EXPECT_EQ((std::vector<std::string>{"kqctl --skiplock mount 101", "kqctl --skiplock umount 101"}), log());
}

TEST_F(CommandsTest, KqctlFailsLikeAPlatform) {
    // Container 103 has a configuration with VE_PRIVATE but no VE_ROOT, and 102 is marked mounted
    // beforehand. This gives the "VE_ROOT or VE_PRIVATE is not set" and "already mounted" cases.
    ASSERT_EQ(0, kqsim::write_file(host_.dir + "/etc/sysconfig/kq-scripts/103.conf", "VE_PRIVATE=/kq/private/103\n"));
    ASSERT_EQ(0, kqsim::set_mounted(host_, 102, true));
    struct Case {
        const char *args;
        int status;
        const char *message;
    };
    // Status 1 means the container's state refused the request; status 2 means the arguments could
    // not be parsed.
    const Case cases[] = {
        {"--skiplock mount 999", 1, "Container 999 does not exist"},
        {"--skiplock mount 103", 1, "VE_ROOT or VE_PRIVATE is not set"},
        {"--skiplock mount 102", 1, "already mounted"},
        {"--skiplock umount 101", 1, "not mounted"},
        {"--skiplock mount 12ab", 2, "bad container ID"},
        {"--skiplock remount 101", 2, "usage"},
        {"--skiplock mount", 2, "usage"},
        {"--bogus mount 101", 2, "usage"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        // The log is cleared for each case, so the check below sees that one call logged even
        // though it failed.
        ASSERT_EQ(0, kqsim::clear_log(host_));
        RunResult r = run(std::string("/usr/sbin/kqctl ") + c.args);
        EXPECT_EQ(c.status, r.status);
        EXPECT_NE(std::string::npos, r.err.find(c.message)) << r.err;
        EXPECT_EQ((std::vector<std::string>{std::string("kqctl ") + c.args}), log());
    }
    // None of the refused calls changed which containers are mounted.
    EXPECT_EQ((std::vector<int>{102}), kqsim::mounted_containers(host_));
}

TEST_F(CommandsTest, KqctlRefusesTheRealMountTable) {
    const char *build = getenv("KQ_BUILD_DIR");
    ASSERT_NE(nullptr, build);
    // This starts kqctl from the build directory, outside run_in_host, with KQSIM_HOST set to the
    // host. It must refuse with status 1 and mount nothing. 2>&1 brings the message into the pipe.
    std::string command = "KQSIM_HOST=" + host_.dir + " " + build + "/sim-commands/kqctl --skiplock mount 101 2>&1";
    FILE *p = popen(command.c_str(), "r");
    ASSERT_NE(nullptr, p);
    // One byte is kept back so buf stays terminated when it is streamed into the failure message.
    char buf[512] = {};
    size_t n = fread(buf, 1, sizeof buf - 1, p);
    int status = pclose(p);
    EXPECT_EQ(1, WEXITSTATUS(status));
    EXPECT_NE(std::string::npos, std::string(buf, n).find("not inside a simulated host")) << buf;
    EXPECT_TRUE(kqsim::mounted_containers(host_).empty());
}

TEST_F(CommandsTest, KqquotaPrintsTheFiguresSet) {
    kqsim::QuotaFigures q;
    q.block_used = 1500, q.block_soft = 2000, q.block_hard = 3000;
    q.inode_used = 10, q.inode_soft = 20, q.inode_hard = 30;
    ASSERT_EQ(0, kqsim::set_quota(host_, 101, q));
    RunResult r = run("/usr/sbin/kqquota -b show 101");
    ASSERT_EQ(0, r.status) << r.err;
    unsigned v[6];
    char line2[256];
    // show -b prints block used, soft and hard on the first line, then the inode figures on the
    // second. The second sscanf skips the first line to reach them.
    ASSERT_EQ(3, sscanf(r.out.c_str(), "%14u %14u %14u", &v[0], &v[1], &v[2]));
    ASSERT_EQ(1, sscanf(r.out.c_str(), "%*[^\n]\n%255[^\n]", line2));
    ASSERT_EQ(3, sscanf(line2, "%14u %14u %14u", &v[3], &v[4], &v[5]));
    EXPECT_EQ((std::vector<unsigned>{1500, 2000, 3000, 10, 20, 30}), std::vector<unsigned>(v, v + 6));

    // on and off succeed silently with -q, -v or neither. The double space disappears in the log
    // because the shell splits the words.
    r = run("/usr/sbin/kqquota  on 101 && /usr/sbin/kqquota -q off 101 && /usr/sbin/kqquota -v on 101");
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("", r.out);
    r = run("/usr/sbin/kqquota on 999");
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.err.find("Container 999 does not exist"));
    // Removing 102's figures file makes show fail with status 1. Without an id, show is a usage
    // error with status 2.
    ASSERT_EQ(0, unlink((host_.dir + "/sim/quota/102").c_str()));
    r = run("/usr/sbin/kqquota -b show 102");
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.err.find("no quota figures"));
    EXPECT_EQ(2, run("/usr/sbin/kqquota -b show").status);
    EXPECT_EQ((std::vector<std::string>{"kqquota -b show 101", "kqquota on 101", "kqquota -q off 101",
                                        "kqquota -v on 101", "kqquota on 999", "kqquota -b show 102",
                                        "kqquota -b show"}),
              log());
}

TEST_F(CommandsTest, KqfsutilChecksItsDirectories) {
    struct Case {
        const char *args;
        int status;
    };
    // Both --oA=do and -t are required, or the status is 2. A missing private or template
    // directory gives 1. stderr is empty exactly when the call succeeds.
    const Case cases[] = {
        {"--oA=do -t /kq/template /kq/private/101", 0},
        {"-q --oA=do -t /kq/template /kq/private/101", 0},
        {"-v --oA=do -t /kq/template /kq/private/101", 0},
        {"--oA=do -t /kq/template /kq/private/999", 1},
        {"--oA=do -t /kq/nothing /kq/private/101", 1},
        {"-t /kq/template /kq/private/101", 2},
        {"--oA=do /kq/private/101", 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        ASSERT_EQ(0, kqsim::clear_log(host_));
        RunResult r = run(std::string("/usr/sbin/kqfsutil ") + c.args);
        EXPECT_EQ(c.status, r.status) << r.err;
        EXPECT_EQ(c.status == 0, r.err.empty()) << r.err;
        EXPECT_EQ((std::vector<std::string>{std::string("kqfsutil ") + c.args}), log());
    }
}

TEST_F(CommandsTest, SetFailuresEndCommandsWithTheirStatus) {
    struct Case {
        const char *failure;
        int status;
        const char *script;
        int expected;
    };
    // A name such as "kqctl.umount" fails only that subcommand, so mount still succeeds. Order
    // matters: case 2 mounts 101, and case 3's failed umount leaves it mounted for the check after
    // the loop.
    const Case cases[] = {
        {"kqctl", 3, "/usr/sbin/kqctl --skiplock mount 101", 3},
        {"kqctl.umount", 4, "/usr/sbin/kqctl --skiplock mount 101", 0},
        {"kqctl.umount", 4, "/usr/sbin/kqctl --skiplock umount 101", 4},
        {"kqquota.show", 50, "/usr/sbin/kqquota -b show 101", 50},
        {"kqquota.show", 50, "/usr/sbin/kqquota on 101", 0},
        {"kqquota", 9, "/usr/sbin/kqquota off 101", 9},
        {"kqfsutil", 255, "/usr/sbin/kqfsutil --oA=do -t /kq/template /kq/private/101", 255},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.failure) + ": " + c.script);
        ASSERT_EQ(0, kqsim::set_command_failure(host_, c.failure, c.status));
        ASSERT_EQ(0, kqsim::clear_log(host_));
        RunResult r = run(c.script);
        EXPECT_EQ(c.expected, r.status) << r.err;
        if (c.expected != 0) {
            EXPECT_NE(std::string::npos, r.err.find("simulated failure")) << r.err;
        }
        EXPECT_EQ(1u, log().size()) << "the failing command is logged too";
        // The failure is reset after each case, so it does not carry over into the next one.
        ASSERT_EQ(0, kqsim::set_command_failure(host_, c.failure, 0));
    }
    EXPECT_EQ((std::vector<int>{101}), kqsim::mounted_containers(host_)) << "the failed umount left it mounted";
    EXPECT_EQ(0, run("/usr/sbin/kqctl --skiplock umount 101").status);
    EXPECT_TRUE(kqsim::mounted_containers(host_).empty());
}

}  // namespace
