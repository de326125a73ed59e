// Running commands inside a simulated host: the view, the container mounts
// and the real host left alone.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sim/host/host.h"
#include "sim/host/test_util.h"

namespace {

using kqsim::Host;
using kqsim::RunResult;
using kqtest::TempDir;

// Each test gets a fresh host with container 101 mounted and 102 not, each holding a hello file in
// its files directory.
class RunTest : public ::testing::Test {
 protected:
    void SetUp() override {
        // Taken before the host is made, so TearDown can compare the real host against its earlier
        // state.
        before_ = kqsim::real_host_snapshot();
        ASSERT_EQ(0, kqsim::host_create(tmp_.path() + "/h", &host_));
        for (int id : {101, 102}) {
            kqsim::ContainerSpec spec;
            spec.id = id;
            spec.mounted = id == 101;
            ASSERT_EQ(0, kqsim::add_container(host_, spec));
            ASSERT_EQ(0, kqsim::write_file(kqsim::files_dir(host_, id) + "/hello", "hello " + std::to_string(id) + "\n"));
        }
    }
    void TearDown() override {
        EXPECT_EQ(before_, kqsim::real_host_snapshot()) << "the real host changed";
        std::string mountinfo = kqtest::ReadFile("/proc/self/mountinfo");
        // Mounts made by run_in_host's child must stay in its namespace. The temporary path in
        // this process's mountinfo would mean one escaped.
        EXPECT_EQ(std::string::npos, mountinfo.find(tmp_.path())) << "a mount below the host is visible outside";
    }
    RunResult run(const std::string &script, const std::string &input = "") {
        kqsim::RunOptions options;
        options.input = input;
        RunResult result;
        // Runs the script through sh with default options, which capture the streams into r.out
        // and r.err.
        EXPECT_EQ(0, kqsim::run_in_host(host_, {"sh", "-c", script}, options, &result)) << kqsim::last_error();
        return result;
    }
    std::vector<std::string> before_;
    TempDir tmp_;
    Host host_;
};

TEST_F(RunTest, TheFixedPathsShowTheHost) {
    ASSERT_EQ(0, kqsim::write_file(host_.dir + "/var/spool/corvanta/marker", "m"));
    RunResult r = run(
        "cat /etc/sysconfig/kq; ls /etc/sysconfig/kq-scripts; ls /kq; ls /kq/private; cat /var/spool/corvanta/marker;"
        " echo; echo \"$KQSIM_HOST\"; test -s /etc/passwd && echo passwd; ls /kq/template");
    EXPECT_EQ(0, r.status) << r.err;
    // The host's sysconfig, /kq and spool trees appear at their fixed paths, and KQSIM_HOST names
    // the host. Real files such as /etc/passwd stay readable.
    EXPECT_EQ("TEMPLATE=\"/kq/template\"\n101.conf\n102.conf\nlock\nprivate\nroot\ntemplate\n101\n102\nm\n" + host_.dir +
                  "\npasswd\nkqcaches\nvc\n",
              r.out);
    EXPECT_EQ("", r.err);

    const char *build = getenv("KQ_BUILD_DIR");
    ASSERT_NE(nullptr, build);
    r = run(std::string("for c in kqctl kqquota kqfsutil; do cmp /usr/sbin/$c ") + build +
            "/sim-commands/$c || exit 1; done; ls /usr/sbin | grep -c .");
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_GT(atoi(r.out.c_str()), 3) << "the real /usr/sbin entries are there too";
}

TEST_F(RunTest, MountedContainersShowTheirPrivateRoot) {
    // 102 is not mounted, so its root shows as an empty directory.
    RunResult r = run("cat /kq/root/101/hello; ls -A /kq/root/102; echo end");
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("hello 101\nend\n", r.out);
    ASSERT_EQ(0, kqsim::set_mounted(host_, 102, true));
    // Once 102 is mounted, its root is its files directory, so a write through it lands there.
    r = run("cat /kq/root/101/hello /kq/root/102/hello; echo new > /kq/root/102/written");
    EXPECT_EQ("hello 101\nhello 102\n", r.out);
    EXPECT_EQ("new\n", kqtest::ReadFile(kqsim::files_dir(host_, 102) + "/written"));
    // The host's own /kq/root/102 directory stays empty because the write went through the bind.
    EXPECT_EQ("", kqtest::ReadFile(host_.dir + "/kq/root/102/written"))
        << "nothing lands in the unmounted root";
}

TEST_F(RunTest, StatusInputAndTheReadOnlyRoot) {
    // Input arrives on standard input, output and error come back apart, and exit status 7 passes
    // through.
    RunResult r = run("cat; echo oops >&2; exit 7", "given input\n");
    EXPECT_EQ(7, r.status);
    EXPECT_EQ("given input\n", r.out);
    EXPECT_EQ("oops\n", r.err);
    r = run("kill -TERM $$");
    // 15 is SIGTERM, so the killed shell reports 143.
    EXPECT_EQ(128 + 15, r.status);
    // The view's root is read-only, so creating at / or in /etc fails; the checks after it confirm
    // the real host gained nothing either.
    r = run("mkdir /kqsim-new-dir 2>/dev/null || echo refused; touch /etc/kqsim-new 2>/dev/null || echo refused");
    EXPECT_EQ("refused\nrefused\n", r.out);
    EXPECT_FALSE(kqsim::exists_nofollow("/kqsim-new-dir"));
    EXPECT_FALSE(kqsim::exists_nofollow("/etc/kqsim-new"));

    RunResult missing;
    // A missing program fails the run, keeps status 127 and names the program in last_error().
    EXPECT_EQ(-1, kqsim::run_in_host(host_, {"/nonexistent/program"}, {}, &missing));
    EXPECT_EQ(127, missing.status);
    EXPECT_NE(std::string::npos, std::string(kqsim::last_error()).find("/nonexistent/program"));
}

TEST_F(RunTest, RefusesWhatCannotBeBuilt) {
    RunResult r;
    kqsim::RunOptions options;
    options.commands_dir = tmp_.path();
    EXPECT_EQ(-1, kqsim::run_in_host(host_, {"true"}, options, &r));
    EXPECT_NE(std::string::npos, std::string(kqsim::last_error()).find("stand-in"));
    // An empty command is refused too.
    EXPECT_EQ(-1, kqsim::run_in_host(host_, {}, {}, &r));
    // A mounted container whose root cannot be bound fails the run.
    ASSERT_EQ(0, rmdir((host_.dir + "/kq/root/101").c_str()));
    EXPECT_EQ(-1, kqsim::run_in_host(host_, {"true"}, {}, &r));
    // The failed bind happens in the child, so the status is 125 and the message names the target.
    EXPECT_EQ(125, r.status);
    EXPECT_NE(std::string::npos, std::string(kqsim::last_error()).find("/kq/root/101"));
}

// The snapshot that guards the real host notices a new platform path and a
// mount there.  The child makes both inside a mount namespace of its own,
// over a tmpfs on /etc, so the real host never sees them.
TEST(RealHostSnapshot, NoticesNewPathsAndMounts) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // A private namespace with a tmpfs on /etc lets the child create /etc/sysconfig without
        // touching the real host.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("kqsimtest", "/etc", "tmpfs", 0, nullptr) != 0)
            _exit(10);
        std::vector<std::string> before = kqsim::real_host_snapshot();
        if (mkdir("/etc/sysconfig", 0755) != 0) _exit(11);
        std::vector<std::string> with_dir = kqsim::real_host_snapshot();
        // Exit codes tell the parent which step went wrong, as the message on the final check
        // spells out.
        if (with_dir == before) _exit(1);
        if (mount("kqsimtest", "/etc/sysconfig", "tmpfs", 0, nullptr) != 0) _exit(12);
        std::vector<std::string> with_mount = kqsim::real_host_snapshot();
        bool mount_line = false;
        // A line starting "mount " is how the snapshot lists a mount.
        for (const std::string &line : with_mount) mount_line |= line.compare(0, 6, "mount ") == 0;
        _exit(mount_line ? 0 : 2);
    }
    int status;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status)) << "1: new path unseen, 2: mount unseen, 10+: setup failed";
}

}  // namespace
