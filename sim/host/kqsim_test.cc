// The kqsim host tool: its verbs end to end and its refusals.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include "sim/host/host.h"
#include "sim/host/test_util.h"

namespace {

using kqtest::TempDir;

struct Result {
    int status;
    std::string out;  // standard output and error together
};

// Runs kqsim with the given argument text through the shell.
Result kqsim_tool(const std::string &args) {
    // Directory holding the kqsim binary. When it is unset the test records a failure but falls
    // back to the current directory, so the call still runs.
    const char *bin = getenv("KQ_SIM_BIN");
    EXPECT_NE(nullptr, bin);
    // Appending 2>&1 makes the shell merge standard error into the pipe, which is why refusal
    // messages can be matched in out.
    std::string command = std::string(bin ? bin : ".") + "/kqsim " + args + " 2>&1";
    Result r{-1, ""};
    FILE *p = popen(command.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    int status = pclose(p);
    // A tool killed by a signal reports -1, as does a failed popen, so neither can match an
    // expected exit status.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// `--help` must name every verb with its positional arguments. Each verb is checked separately so
// that a failure names the missing one.
TEST(KqsimTool, HelpDocumentsEveryVerb) {
    Result r = kqsim_tool("--help");
    EXPECT_EQ(0, r.status);
    for (const char *verb : {"create HOST", "add HOST ID", "fill HOST ID", "pkgset HOST", "cache HOST NAME",
                             "attach HOST ID NAME", "mount HOST ID", "umount HOST ID", "quota HOST ID", "fail HOST",
                             "fault HOST ID PATH", "run HOST", "log HOST"})
        EXPECT_NE(std::string::npos, r.out.find(verb)) << verb;
    // With no arguments at all the tool gives usage status 2.
    EXPECT_EQ(2, kqsim_tool("").status);
}

TEST(KqsimTool, BuildsAHostAndRunsInIt) {
    // Taken before anything is built so that the final comparison proves every verb, run included,
    // left the real host as it was.
    std::vector<std::string> before = kqsim::real_host_snapshot();
    TempDir tmp;
    const std::string h = tmp.path() + "/h";
    const char *steps[] = {
        "create H",
        "add H 101 --layout 3 --fs 3 --name web --ostemplate centos-5 --uuid 0b6c6b9e-4d1f-4d7a-9c3e-2f1a5b7c9d01",
        "add H 102 --uuid none --mounted --conf KQCACHE=\\\"old\\\"",
        "fill H 101 102 --files 50 --changed 0.2 --extra 0.1 --min-size 1K --max-size 8K --large 0 --seed 5",
        "pkgset H centos-5 default --from 101 --compatible centos-5 --package bash+i386=/usr/bin,/etc",
        "cache H base --from 101 --prefix /usr/share",
        "attach H 102 base",
        "quota H 102 1 2 3 4 5 6",
        "fail H kqctl.umount 7",
        "fault H 101 /usr/bin/d000/f00000 busy",
        "umount H 102",
        "mount H 101",
    };
    for (const char *step : steps) {
        std::string args = step;
        // Each step names the host as H. The first " H" is the host argument, so "create H"
        // becomes "create " plus the temporary host path.
        args.replace(args.find(" H"), 2, " " + h);
        SCOPED_TRACE(args);
        Result r = kqsim_tool(args);
        // Later steps rely on earlier ones (fill needs the containers, attach needs the cache), so
        // one failure ends the test.
        ASSERT_EQ(0, r.status) << r.out;
    }
    kqsim::Host host;
    ASSERT_EQ(0, kqsim::host_open(h, &host));
    // The conf written for 101 carries the --ostemplate, --uuid and --name values given to add.
    EXPECT_EQ(
        "VE_ROOT=\"/kq/root/$VEID\"\nVE_PRIVATE=\"/kq/private/$VEID\"\nOSTEMPLATE=\"centos-5\"\n"
        "UUID=\"0b6c6b9e-4d1f-4d7a-9c3e-2f1a5b7c9d01\"\nNAME=\"web\"\n",
        kqtest::ReadFile(kqsim::conf_path(host, 101)));
    std::string kqcache;
    ASSERT_EQ(0, kqsim::conf_value(host, 102, "KQCACHE", &kqcache));
    // The attached cache name is added after the KQCACHE value given through --conf, separated by
    // a space.
    EXPECT_EQ("old base", kqcache);
    EXPECT_EQ("l:005.003", kqsim::test::list_tree(h + "/kq/private/101")["/VERSION"]);
    // The package "bash+i386" becomes the directory bash_i386 under the set's template, holding
    // its /etc path.
    EXPECT_TRUE(kqsim::is_dir(h + "/kq/template/centos-5/bash_i386/etc"));
    EXPECT_EQ("%compatible_sets\ncentos-5\n%version\nbash\n",
              kqtest::ReadFile(h + "/kq/template/centos-5/conf/centos-5.conf.default"));
    // fail stores the chosen exit status for the named platform command under sim/fail.
    EXPECT_EQ("7\n", kqtest::ReadFile(h + "/sim/fail/kqctl.umount"));
    // Only 101 is mounted at the end: 102 was added with --mounted and then unmounted by the
    // umount step.
    EXPECT_EQ((std::vector<int>{101}), kqsim::mounted_containers(host));

    // The cat reads through /kq/root/101, so it works only because the mount step bound the
    // container's private root there.
    Result r = kqsim_tool("run " + h + " -- sh -c 'cat /kq/root/101/usr/bin/d000/f00000 | wc -c; /usr/sbin/kqquota -b show 102'");
    EXPECT_EQ(0, r.status) << r.out;
    // fill_plan depends only on its spec, so rebuilding it from the fill step's figures gives the
    // expected file size: 50 files, 0.2 changed, 0.1 extra, 1024 to 8192 bytes, no large share,
    // seed 5, with 4u << 20 as the large limit.
    std::string size = std::to_string(kqsim::fill_plan({{101}, 50, 0.2, 0.1, {1024, 8192, 0, 4u << 20}, 5}, 101)[0].size);
    EXPECT_EQ(size + "\n" + kqtest::ReadFile(h + "/sim/quota/102"), r.out);
    // Without the "--" separator the command still runs, and its exit status 3 becomes kqsim's.
    EXPECT_EQ(3, kqsim_tool("run " + h + " sh -c 'exit 3'").status);
    r = kqsim_tool("log " + h);
    EXPECT_EQ("kqquota -b show 102\n", r.out);
    EXPECT_EQ(0, kqsim_tool("log " + h + " --clear").status);
    EXPECT_EQ("", kqsim_tool("log " + h).out);
    EXPECT_EQ(before, kqsim::real_host_snapshot());
}

TEST(KqsimTool, RefusesBadInput) {
    TempDir tmp;
    const std::string h = tmp.path() + "/h";
    // Every refusal below runs against this host, which already holds container 101.
    ASSERT_EQ(0, kqsim_tool("create " + h).status);
    ASSERT_EQ(0, kqsim_tool("add " + h + " 101").status);
    struct Case {
        std::string args;
        int status;
        const char *message;
    };
    const Case cases[] = {
        {"frobnicate " + h, 2, "unknown verb 'frobnicate'"},
        {"create " + h, 1, "is not empty"},
        {"add " + h + " 12ab", 2, "bad container ID '12ab'"},
        {"add " + h + " 0", 2, "bad container ID '0'"},
        {"add " + h + " 2147483648", 2, "bad container ID"},
        {"add " + h + " 101", 1, "exists already"},
        {"add " + h + " 102 --layout x", 2, "bad layout"},
        {"add " + h + " 102 --uuid none --uuid 0b6c6b9e-4d1f-4d7a-9c3e-2f1a5b7c9d01", 1, "without UUID"},
        {"add " + h + " 102 --colour red", 2, "bad or incomplete option"},
        {"add " + tmp.path() + " 102", 1, "not a simulated host"},
        {"fill " + h + " 101 --changed 2", 2, "bad value '2' for --changed"},
        {"fill " + h + " 101 --max-size 1Q", 2, "bad value"},
        {"fill " + h + " 101 --min-size 9K --max-size 1K", 1, "bad size range"},
        {"fill " + h + " 555", 1, "no container 555"},
        {"fill " + h, 2, "usage"},
        {"pkgset " + h + " s v --package p=/usr", 2, "need --from"},
        {"pkgset " + h + " s v --from 101 --package p", 2, "bad package"},
        {"pkgset " + h + " s v --from 101 --package p+x86_64=/usr", 1, "bad package suffix"},
        {"cache " + h + " c", 2, "usage"},
        {"attach " + h + " 101 nothere", 1, "no named cache"},
        {"quota " + h + " 101 1 2 3", 2, "usage"},
        {"quota " + h + " 101 1 2 3 4 5 -6", 2, "bad or incomplete option"},
        {"quota " + h + " 101 1 2 3 4 5 4294967296", 2, "bad quota figure"},
        {"fail " + h + " kqctl 256", 2, "bad exit status"},
        {"fail " + h + " kqpkg 1", 1, "unknown platform command"},
        {"fault " + h + " 101 /nothing busy", 1, "cannot set the fault"},
        {"fault " + h + " 101 /nothing slow", 1, "unknown fault"},
        {"mount " + h + " 999", 1, "no container 999"},
        {"run " + h, 2, "usage"},
        {"run " + h + " --", 2, "usage"},
        {"log " + h + " extra", 2, "usage"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        Result r = kqsim_tool(c.args);
        EXPECT_EQ(c.status, r.status) << r.out;
        EXPECT_NE(std::string::npos, r.out.find(c.message)) << r.out;
        // The output must begin with the "kqsim: " prefix, so nothing may be printed before the
        // message.
        EXPECT_EQ(0u, r.out.find("kqsim: ")) << r.out;
    }
}

}  // namespace
