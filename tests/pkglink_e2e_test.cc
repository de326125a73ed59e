// kqpkglink end to end on simulated hosts (a fresh host per case): the
// re-link itself on both file-system classes and all mount states, the
// limits, package directories and collisions, and files that must not be
// re-linked.
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/host/host.h"
#include "sim/host/util.h"
#include "tests/pkglink_e2e_util.h"

namespace {

using namespace pkglink_e2e;

// This is the log of mounting and then unmounting 101, expected whenever the program mounts a
// stopped container itself, even when the limits stop the re-link.
const std::vector<std::string> kLogMountUmount = {"kqctl --skiplock mount 101", "kqctl --skiplock umount 101"};
const std::vector<std::string> kBin = {"/usr/bin/a", "/usr/bin/b", "/usr/bin/c", "/usr/bin/d"};

// The defaults give layout 4 with file-system version 005.004 on a stopped container, whose files
// become shortcuts; the cases pass 3 with 005.003 and 0 with 005.002 to get symlinks instead.
kqsim::ContainerSpec Spec(int layout = 4, const std::string &fs = "005.004", bool mounted = false) {
    kqsim::ContainerSpec spec;
    spec.id = 101;
    spec.layout = layout;
    spec.fs_version = fs;
    spec.mounted = mounted;
    return spec;
}

// Container 101 with the standard files and package set centos/5 whose
// package "bash" holds /usr/bin.
void Standard(TestHost *h, const kqsim::ContainerSpec &spec, const std::vector<std::string> &compatible = {"centos-5"}) {
    ASSERT_TRUE(h->ok());
    ASSERT_TRUE(h->AddContainer(spec)) << kqsim::last_error();
    ASSERT_TRUE(WriteStandardFiles(h, 101));
    ASSERT_TRUE(BuildSet(h, 101, compatible, {{"bash", "", {"/usr/bin"}}})) << kqsim::last_error();
}

// This is the Entry text of a shortcut: the reference as its content, and mode 1644, which is
// permission bits 0644 with the sticky bit.
std::string Shortcut(const std::string &ref) { return "shortcut:" + ref + ":1644"; }

TEST(PkglinkE2E, RelinksOnBothClassesAndMountStates) {
    // These are the same four candidates of 10000 bytes as in every standard run, so the scan
    // reports 10000/1024 = 9K bytes.
    const std::string standard = LoadText("centos/5", {0, 0, 4}, 4) + ScanText(101, Seq(4), 4, 10000) +
                                 RelinkText(101, {"", "", "", ""}, "centos/5");
    const std::string updated = "Config file for Container 101 was updated!\n";
    struct Case {
        std::string name;
        int layout;
        std::string fs;
        bool mounted;
        std::string templates_line;  // "" for none
        std::string err;
        std::string kind;            // "shortcut" or "symlink"
        std::string new_templates;   // "" when the file must stay as it was
        std::vector<std::string> log;
    } cases[] = {
        {"class 2, layout 4, stopped, no TEMPLATES", 4, "005.004", false, "", standard + updated, "shortcut",
         "\nTEMPLATES=\"centos/5\"\n", kLogMountUmount},
        {"class 1, layout 3, mounted, other sets listed", 3, "005.003", true, "TEMPLATES=\"centos/4 centos/5x\"",
         standard + updated, "symlink", "TEMPLATES=\"centos/4 centos/5x centos/5\"\n", {}},
        {"layout 0, unsupported version: class 1 with a warning; set listed already", 0, "005.002", false,
         "TEMPLATES=\"x centos/5\"",
         "WARNING: KQFS VERSION (2) for Container 101 is not supported\nFiles in COW area will not be cached!\n" +
             standard,
         "symlink", "", kLogMountUmount},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TestHost h;
        kqsim::ContainerSpec spec = Spec(c.layout, c.fs, c.mounted);
        // The TEMPLATES line is written into the configuration file as an extra line before the
        // run.
        if (!c.templates_line.empty()) spec.extra_lines = {c.templates_line};
        Standard(&h, spec);
        std::string conf_before = h.ConfText(101);
        kqsim::RunResult r = h.Run({"101", "centos/5"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, c.err);
        for (const std::string &path : kBin) {
            // Symlink targets and shortcut contents both name this same package file path.
            std::string ref = "////centos/bash" + path;
            EXPECT_EQ(Entry(h, 101, path), c.kind == "symlink" ? "symlink:" + ref : Shortcut(ref)) << path;
        }
        // /etc/extra belongs to no package, so it stays a plain 5000-byte file.
        EXPECT_EQ(Entry(h, 101, "/etc/extra"), "file:5000");
        std::string content;
        kqsim::read_file(h.Path("/kq/template/centos/bash/usr/bin/c"), &content);
        // The package copy still holds the container's original c content, Pattern(3000, 3), so
        // the re-link left the package file intact.
        EXPECT_EQ(content, Pattern(3000, 3)) << "the reference names the package file";
        EXPECT_EQ(TempReferences(h, 101), std::vector<std::string>{});
        EXPECT_EQ(h.Log(), c.log);
        std::string conf_expected = conf_before;
        if (!c.new_templates.empty()) {
            if (!c.templates_line.empty()) {
                // The old TEMPLATES line and its newline are dropped, and the new line is expected
                // at the end; "centos/4 centos/5x" gains centos/5, which shows that centos/5x is
                // not mistaken for it.
                conf_expected.erase(conf_expected.find(c.templates_line), c.templates_line.size() + 1);
            }
            conf_expected += c.new_templates;
        }
        EXPECT_EQ(h.ConfText(101), conf_expected);
        // The lock of 101 is gone after every one of these runs.
        EXPECT_FALSE(kqsim::exists_nofollow(h.Path("/kq/lock/101.lck")));
    }
}

TEST(PkglinkE2E, TemplatesRewriteKeepsEveryLineWhole) {
    const std::string updated = "Config file for Container 101 was updated!\n";
    struct Case {
        std::string name;
        std::string before, after;  // "BODY" stands for the file without its final newline
    } cases[] = {
        {"no final newline, no TEMPLATES", "BODY", "BODY\n\nTEMPLATES=\"centos/5\"\n"},
        {"no final newline, TEMPLATES first", "TEMPLATES=\"a/1\"\nBODY",
         "BODY\nTEMPLATES=\"a/1 centos/5\"\n"},
        {"TEMPLATES last, no final newline", "BODY\nTEMPLATES=\"a/1\"",
         "BODY\nTEMPLATES=\"a/1 centos/5\"\n"},
        {"leading space of the value", "BODY\nTEMPLATES=\" centos/4\"\n",
         "BODY\nTEMPLATES=\" centos/4 centos/5\"\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TestHost h;
        Standard(&h, Spec());
        // BODY stands for the configuration file without its final newline, so the cases can build
        // files that lack one.
        std::string body = h.ConfText(101);
        ASSERT_EQ(body.back(), '\n');
        body.pop_back();
        // The lambda takes the text by value and returns a copy with its first BODY placeholder
        // replaced.
        auto with_body = [&](std::string text) { return text.replace(text.find("BODY"), 4, body); };
        const std::string conf = kqsim::conf_path(h.host(), 101);
        ASSERT_EQ(kqsim::replace_file(conf, with_body(c.before)), 0);
        // -q keeps standard error empty, so only the file contents are compared.
        kqsim::RunResult r = h.Run({"-q", "101", "centos/5"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        // With no final newline, the last line is ended before the usual blank line and TEMPLATES
        // line; a TEMPLATES line found anywhere is moved to the end with centos/5 added.
        EXPECT_EQ(h.ConfText(101), with_body(c.after));
        // A second run over copies of the files finds the set listed and
        // leaves the file alone.
        for (const std::string &path : kBin) {
            // Each re-linked entry is unlinked and written again as a plain copy of its package
            // file, so the second run finds all four files identical to the set once more.
            std::string content = e2e::ReadFile(h.Path("/kq/template/centos/bash" + path));
            ASSERT_EQ(unlink(h.File(101, path).c_str()), 0);
            ASSERT_TRUE(h.WriteFile(101, path, content));
        }
        r = h.Run({"101", "centos/5"});
        EXPECT_EQ(r.status, 0);
        // Without -q, the final count line shows that all four files were re-linked.
        EXPECT_NE(r.err.find("\rContainer 101: 4 files linked to centos/5.\n"), std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find(updated), std::string::npos) << r.err;
        // The file must be exactly as the first run left it.
        EXPECT_EQ(h.ConfText(101), with_body(c.after));
    }
}

TEST(PkglinkE2E, CountAndSizeLimits) {
    // 499 of 1000 is 49.9 percent, which is why -c 49 is suggested.
    const std::string count_fail =
        "Number of files to re-link is less than specified limit (50%).\nUse '-c 49' option to allow re-linking.\n";
    // In the size cases, 2 files of 100 bytes against 2 of 200 give 200 of 600 bytes, 33 percent,
    // hence "-s 33"; 1 of 100 against 3 of 200 give 100 of 700, 14 percent, while 1 file of 4
    // still passes -c 25.
    struct Case {
        std::string name;
        int files, matching;        // the first `matching` files match, the rest do not
        int match_size, other_size;
        std::vector<std::string> args;
        std::string err;
        int relinked;
    } cases[] = {
        {"499 of 1000 files fail the count limit", 1000, 499, 200, 100, {"-q", "101", "centos/5"}, count_fail, 0},
        {"500 of 1000 files pass", 1000, 500, 200, 100, {"-q", "101", "centos/5"}, "", 500},
        {"2 of 4 files pass the count limit but not the size limit", 4, 2, 100, 200, {"-q", "101", "centos/5"},
         "Size of files to re-link is less than specified limit (50%).\nUse '-s 33' option to allow re-linking.\n",
         0},
        {"a lower size limit lets them through", 4, 2, 100, 200, {"-q", "-s", "33", "101", "centos/5"}, "", 2},
        {"a lower count limit does not help the size", 4, 1, 100, 200, {"-q", "-c", "25", "101", "centos/5"},
         "Size of files to re-link is less than specified limit (50%).\nUse '-s 14' option to allow re-linking.\n",
         0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TestHost h;
        ASSERT_TRUE(h.ok());
        ASSERT_TRUE(h.AddContainer(Spec()));
        char name[32];
        for (int i = 0; i < c.files; i++) {
            snprintf(name, sizeof name, "/usr/share/f%04d", i);
            // Seed i gives each file its own content, so no two candidates are equal.
            ASSERT_TRUE(h.WriteFile(101, name, Pattern(i < c.matching ? c.match_size : c.other_size, i)));
        }
        // The set is built from the files as they stand, so every file starts identical to its
        // package copy.
        ASSERT_TRUE(BuildSet(&h, 101, {"centos-5"}, {{"share", "", {"/usr/share"}}})) << kqsim::last_error();
        // These files are rewritten after the build with another seed but the same size, so they
        // differ from their package copies in content only.
        for (int i = c.matching; i < c.files; i++) {
            snprintf(name, sizeof name, "/usr/share/f%04d", i);
            ASSERT_TRUE(h.WriteFile(101, name, Pattern(c.other_size, i + 5000)));
        }
        std::string conf_before = h.ConfText(101);
        kqsim::RunResult r = h.Run(c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, c.err);
        int relinked = 0;
        for (int i = 0; i < c.files; i++) {
            snprintf(name, sizeof name, "/usr/share/f%04d", i);
            // Only entries that became shortcuts into package share are counted.
            if (Entry(h, 101, name).rfind("shortcut:////centos/share/usr/share/f", 0) == 0) relinked++;
        }
        EXPECT_EQ(relinked, c.relinked);
        // TEMPLATES is added only when at least one file was re-linked.
        EXPECT_EQ(h.ConfText(101), c.relinked ? conf_before + "\nTEMPLATES=\"centos/5\"\n" : conf_before);
        // The log is expected even when a limit stops the run, since the mount happens before the
        // limits are checked.
        EXPECT_EQ(h.Log(), kLogMountUmount);
    }
}

}  // namespace
