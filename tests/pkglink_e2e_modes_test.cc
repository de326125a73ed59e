// kqpkglink end to end: --test, incompatible sets and --force, the OS
// template, single-package mode, command-line and preparation errors.  (The
// symbols the program exports are checked by kqpkglink_exports_test.)
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/host/host.h"
#include "sim/host/util.h"
#include "tests/pkglink_e2e_util.h"

namespace {

using namespace pkglink_e2e;

// This is the command log expected whenever the program mounts a stopped container itself: mount,
// then umount, in that order. The "incompatible set" case expects it too, so the mount happens
// before the compatibility check fails with status 1.
const std::vector<std::string> kLogMountUmount = {"kqctl --skiplock mount 101", "kqctl --skiplock umount 101"};
// These are the four files that package "bash" holds, and after every run each of them is checked
// against the same expected prefix.
const std::vector<std::string> kBin = {"/usr/bin/a", "/usr/bin/b", "/usr/bin/c", "/usr/bin/d"};
// It is printed only when TEMPLATES in the configuration file is rewritten, so it ends the
// expected output of the re-linking cases and no others.
const std::string kUpdated = "Config file for Container 101 was updated!\n";

// It is compared byte for byte against standard error for missing or extra operands, for -h and
// after an unrecognized option, so any change to the help text must be made here as well.
const std::string kUsage =
    "\nUsage: kqpkglink [options] ctid pkgset/VERSION\n\n\t-h, --help\t\tprint this text\n\t-q, --quiet\t\tQuiet "
    "mode.\n\t\t\t\tPrint only error messages\n\t    --version\t\tPrint program version and exit.\n\t-v, "
    "--verbose\t\tVerbose mode.\n\t\t\t\tPrint additional debugging information.\n\t\t\t\tMultiple -v options "
    "increases verbosity.\n\t\t\t\tMaximum is 2.\n\t-t, --test\t\tDo not perform any modifications.\n\t\t\t\tJust "
    "collect and display statistics.\n\t-f, --force\t\tSkip package set compatibility checks.\n\t-c N, --countlimit "
    "N\tPercent limit of number of files to link to the\n\t\t\t\tnumber of files in package set.\n\t\t\t\tDefault is "
    "50.\n\t-s N, --sizelimit N\tPercent limit of size of files to link to the\n\t\t\t\tsize of files in package "
    "set.\n\t\t\t\tDefault is 50.\n";

// Container 101 (OS template `ostemplate`) with the standard files and
// package set centos/5 compatible with `compatible`.
void Standard(TestHost *h, bool mounted, const std::string &compatible, const std::string &ostemplate = "centos-5") {
    kqsim::ContainerSpec spec;
    spec.id = 101;
    spec.mounted = mounted;
    spec.ostemplate = ostemplate;
    // ASSERT_* inside a void helper returns only from the helper, so the calling test goes on
    // running after a setup failure, which is still recorded as a failure.
    ASSERT_TRUE(h->ok());
    ASSERT_TRUE(h->AddContainer(spec)) << kqsim::last_error();
    ASSERT_TRUE(WriteStandardFiles(h, 101));
    // One package, "bash", holds /usr/bin, so the four /usr/bin files are candidates and
    // /etc/extra is not.
    ASSERT_TRUE(BuildSet(h, 101, {compatible}, {{"bash", "", {"/usr/bin"}}})) << kqsim::last_error();
}

// It labels a case for SCOPED_TRACE by putting each argument in brackets and cutting it to 60
// characters, so the 3000-character set name stays readable; {"101", "centos"} gives
// "[101][centos]".
std::string Joined(const std::vector<std::string> &args) {
    std::string text;
    for (const std::string &a : args) text.append("[").append(a, 0, 60).append("]");
    return text;
}

TEST(PkglinkE2EModes, TestModeCompatibilityAndOsTemplate) {
    const std::string load = LoadText("centos/5", {0, 0, 4}, 4);
    // The scan finds four files totalling 1000+2000+3000+4000 = 10000 bytes, and the four empty
    // events mean four files re-linked with no skip message.
    const std::string full = load + ScanText(101, Seq(4), 4, 10000) + RelinkText(101, {"", "", "", ""}, "centos/5");
    // With -f the same message is still printed, and the run then goes on to load, scan and
    // re-link.
    const std::string incompatible = "centos/5 is not compatible\nwith Container 101 with OS template centos-5 installed!\n";
    struct Case {
        std::string name;
        bool mounted;
        std::string compatible, ostemplate;
        std::vector<std::string> args;
        int status;
        std::string err;
        bool relinked;
        std::vector<std::string> log;
    } cases[] = {
        {"--test on a stopped container mounts nothing and reads the private area", false, "centos-5",
         "centos-5", {"-t", "101", "centos/5"}, 0, load + ScanText(101, Seq(4), 4, 10000), false, {}},
        {"--test on a mounted container scans and changes nothing", true, "centos-5", "centos-5",
         {"--test", "101", "centos/5"}, 0, load + ScanText(101, Seq(4), 4, 10000), false, {}},
        {"incompatible set", false, "centos-4", "centos-5", {"101", "centos/5"}, 1, incompatible, false, kLogMountUmount},
        {"incompatible set, forced", false, "centos-4", "centos-5", {"-f", "101", "centos/5"}, 0,
         incompatible + full + kUpdated, true, kLogMountUmount},
        {"no OSTEMPLATE", false, "centos-5", "", {"101", "centos/5"}, 250,
         "Unable to read OSTEMPLATE from /etc/sysconfig/kq-scripts/101.conf.\n"
         "Unable to read OSTEMPLATE from configuration file for Container 101\n",
         false, {}},
        {"no OSTEMPLATE, forced: unknown", false, "centos-5", "", {"--force", "101", "centos/5"}, 0,
         "Unable to read OSTEMPLATE from /etc/sysconfig/kq-scripts/101.conf.\n"
         "Unable to read OSTEMPLATE from configuration file for Container 101\n"
         "centos/5 is not compatible\nwith Container 101 with OS template unknown installed!\n" + full + kUpdated,
         true, kLogMountUmount},
    };
    // Each case gets a fresh host, so a re-link or a configuration rewrite in one case cannot
    // carry over into the next.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TestHost h;
        Standard(&h, c.mounted, c.compatible, c.ostemplate);
        std::string conf_before = h.ConfText(101);
        kqsim::RunResult r = h.Run(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        for (const std::string &path : kBin) {
            std::string entry = Entry(h, 101, path);
            // rfind(prefix, 0) == 0 is a starts-with test: re-linked entries point into package
            // bash of centos, and the rest stay regular files.
            EXPECT_EQ(entry.rfind(c.relinked ? "shortcut:////centos/bash/" : "file:", 0), 0u) << path << " " << entry;
        }
        // The standard configuration has no TEMPLATES line, so a re-link appends one after a blank
        // line; otherwise the file must stay unchanged.
        EXPECT_EQ(h.ConfText(101), c.relinked ? conf_before + "\nTEMPLATES=\"centos/5\"\n" : conf_before);
        // The log is empty for --test and for the failed OSTEMPLATE read, meaning nothing was
        // mounted in those cases.
        EXPECT_EQ(h.Log(), c.log);
    }
}

TEST(PkglinkE2EModes, SinglePackage) {
    // This path is deep enough to yield name/version/arch/package as centos, 5, x86_64 and bash.
    // The last case's operand stops at the version and is rejected.
    const std::string pkg = "/kq/template/centos/5/x86_64/bash";
    struct Case {
        std::string name, operand;
        bool mounted, test;
        int status;
        std::string err;
        bool relinked;
    } cases[] = {
        {"identical files are re-linked, others left", pkg, false, false, 0, "", true},
        {"--test on a mounted container re-links nothing", pkg, true, true, 0, "", false},
        {"--test on a stopped container mounts nothing and re-links nothing", pkg, false, true, 0, "",
         false},
        {"a file, not a directory", pkg + "/usr/bin/a", false, false, 254,
         pkg + "/usr/bin/a is not a directory - exiting...\n", false},
        {"missing directory", pkg + "/none", false, false, 255, pkg + "/none: No such file or directory\n", false},
        {"too short a path for name/version/arch/package", "/kq/template/centos/5", false, false, 0,
         "Unable to find 'name/version/arch/package' in '/kq/template/centos/5'\n", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TestHost h;
        kqsim::ContainerSpec spec;
        spec.id = 101;
        spec.ostemplate = "";  // not needed in this mode
        spec.mounted = c.mounted;
        ASSERT_TRUE(h.AddContainer(spec));
        ASSERT_TRUE(WriteStandardFiles(&h, 101));
        // a and b identical, c of the same size but other content, e only in the package
        ASSERT_EQ(kqsim::make_dirs(h.Path(pkg + "/usr/bin")), 0);
        ASSERT_EQ(kqsim::write_file(h.Path(pkg + "/usr/bin/a"), Pattern(1000, 1)), 0);
        ASSERT_EQ(kqsim::write_file(h.Path(pkg + "/usr/bin/b"), Pattern(2000, 2)), 0);
        // Seed 33 against the container's seed 3 gives the same 3000 bytes with different content,
        // so only a content comparison can keep c out.
        ASSERT_EQ(kqsim::write_file(h.Path(pkg + "/usr/bin/c"), Pattern(3000, 33)), 0);
        ASSERT_EQ(kqsim::write_file(h.Path(pkg + "/usr/bin/e"), Pattern(10, 5)), 0);
        std::string conf_before = h.ConfText(101);
        std::vector<std::string> args = {"--singlepackage", "101", c.operand};
        // -t goes in front of --singlepackage; apart from that, test-mode cases run the same
        // arguments.
        if (c.test) args.insert(args.begin(), "-t");
        kqsim::RunResult r = h.Run(args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        for (const char *path : {"/usr/bin/a", "/usr/bin/b"}) {
            std::string size = std::string(path) == "/usr/bin/a" ? "1000" : "2000";
            // The reference is the package path below /kq/template, written after "////", with
            // mode 1644; files that are not re-linked keep their sizes of 1000 and 2000 bytes.
            EXPECT_EQ(Entry(h, 101, path),
                      c.relinked ? "shortcut:////centos/5/x86_64/bash" + std::string(path) + ":1644" : "file:" + size);
        }
        EXPECT_EQ(Entry(h, 101, "/usr/bin/c"), "file:3000");
        // e exists only in the package, and single-package mode creates no entries in the
        // container.
        EXPECT_EQ(Entry(h, 101, "/usr/bin/e"), "missing");
        EXPECT_EQ(h.ConfText(101), conf_before) << "single-package mode leaves TEMPLATES alone";
        // Mount and umount appear only for a stopped container run outside --test.
        EXPECT_EQ(h.Log(), c.mounted || c.test ? std::vector<std::string>{} : kLogMountUmount);
        // No temporary reference may be left in the private area after any case, whether it
        // succeeded or not.
        EXPECT_EQ(TempReferences(h, 101), std::vector<std::string>{});
    }
}

TEST(PkglinkE2EModes, CommandLineAndPreparationErrors) {
    // With this name the configuration path is 13 + 3000 + 6 + 3000 + 7 = 6026 characters, and the
    // expected message carries it whole.
    const std::string long_set(3000, 'x');
    const std::string long_path = "/kq/template/" + long_set + "/conf/" + long_set + ".conf.1";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {{"-s", "101", "101", "centos/5"}, 32, "Not a percent value for -s option: 101\n"},
        {{"--countlimit", "5x", "101", "centos/5"}, 32, "Not a percent value for -s option: 5x\n"},
        {{"101", "centos"}, 253, "Unable to find package set version in 'centos'\n"},
        {{"101", "nosuch/1"}, 252, "Unable to open configuration file for nosuch/1 (/kq/template/nosuch/conf/nosuch.conf.1)\n"},
        {{"101", "centos/"}, 252, "Unable to open configuration file for centos/ (/kq/template/centos/conf/centos.conf.)\n"},
        {{"101", long_set + "/1"}, 252, "Unable to open configuration file for " + long_set + "/1 (" + long_path + ")\n"},
        {{"101"}, 255, kUsage},
        {{"101", "centos/5", "extra"}, 255, kUsage},
        {{"abc", "centos/5"}, 254, "Not a number used while Container ID is expected: abc\n"},
        {{"0", "centos/5"}, 254, "Not a number used while Container ID is expected: 0\n"},
        {{"--bogus", "101", "centos/5"}, 1, "kqpkglink: unrecognized option '--bogus'\n" + kUsage},
        {{"-h"}, 0, kUsage},
        {{"--version"}, 0, "kqpkglink 6.0.0-2\n"},
        {{"999", "centos/5"}, 255,
         "kqctl_conf_open: Unable to open /etc/sysconfig/kq-scripts/999.conf: No such file or directory\n"},
        {{"-q", "999", "centos/5"}, 255, ""},
        {{"102", "centos/5"}, 251, "Failed to lock Container 102\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(Joined(c.args));
        TestHost h;
        // Container 101 is valid and stopped, so each error below comes from the arguments, the
        // set, or containers 102 and 999.
        Standard(&h, false, "centos-5");
        // Container 102's lock is held by a living process (PID 1).
        ASSERT_EQ(kqsim::write_file(h.Path("/kq/lock/102.lck"), "1\ncaching\n"), 0);
        kqsim::RunResult r = h.Run(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        // Usage and version texts are expected on standard error, so standard output stays empty
        // in every case, including -h and --version.
        EXPECT_EQ(r.out, "");
        // No case reaches the mount step, and 101's first file stays a plain 1000-byte file.
        EXPECT_EQ(h.Log(), std::vector<std::string>{}) << "nothing is mounted";
        EXPECT_EQ(Entry(h, 101, "/usr/bin/a"), "file:1000");
        // A run must neither remove the lock held for 102 nor leave a lock file behind for 101.
        EXPECT_TRUE(kqsim::exists_nofollow(h.Path("/kq/lock/102.lck")));
        EXPECT_FALSE(kqsim::exists_nofollow(h.Path("/kq/lock/101.lck")));
    }
}

}  // namespace
