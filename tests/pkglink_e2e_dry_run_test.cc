// kqpkglink end to end: --test on a stopped container reports what the real
// run that follows does, and changes nothing (no mount, no file, no
// configuration line).
#include <ftw.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "sim/host/host.h"
#include "sim/host/util.h"
#include "tests/pkglink_e2e_util.h"

namespace {

using namespace pkglink_e2e;

// Every entry below `dir`: type, permission bits, size, modification time
// and the content of files and links.
std::map<std::string, std::string> TreeState(const std::string &dir) {
    // nftw takes a plain function pointer, so the lambda cannot capture result; this static
    // pointer passes it instead, and only one TreeState call may run at a time.
    static std::map<std::string, std::string> *state;
    std::map<std::string, std::string> result;
    state = &result;
    // FTW_PHYS records symbolic links themselves, by their targets, instead of following them; 16
    // is the limit on directories nftw holds open.
    nftw(
        dir.c_str(),
        [](const char *path, const struct stat *st, int, struct FTW *) {
            char head[128];
            // For example, a 10-byte regular file with mode 0644 gives "100644 10 <sec>.<nsec> "
            // followed by its content; the nanoseconds catch a changed modification time.
            snprintf(head, sizeof head, "%o %lld %lld.%09ld ", st->st_mode,
                     static_cast<long long>(st->st_size),
                     static_cast<long long>(st->st_mtim.tv_sec), st->st_mtim.tv_nsec);
            // Directories and other entries have an empty body, so only their head is compared.
            std::string body = S_ISREG(st->st_mode)   ? e2e::ReadFile(path)
                               : S_ISLNK(st->st_mode) ? e2e::LinkTarget(path)
                                                      : "";
            (*state)[path] = head + body;
            return 0;
        },
        16, FTW_PHYS);
    // result was filled through state during the walk.
    return result;
}

// The number in "Container ID is scanned. N files to re-link." of `err`, or
// -1 when there is none.
int FilesToRelink(const std::string &err) {
    // Example: "Container 102 is scanned. 250 files to re-link." yields 250; the leading space in
    // the format matches the space before "is".
    size_t at = err.find(" is scanned. ");
    int files = -1;
    if (at == std::string::npos || sscanf(err.c_str() + at, " is scanned. %d files", &files) != 1) {
        return -1;
    }
    return files;
}

// The statistics of `err`: from the scan summary to the re-link, if any.
std::string Statistics(const std::string &err) {
    // The scan summary follows a carriage return that overwrites the progress line; the slice ends
    // before "Re-linking mounted", or runs to the end of err when that text is absent (npos minus
    // from).
    size_t from = err.find("\rContainer 102 is scanned.");
    if (from == std::string::npos) return "";
    return err.substr(from, err.find("Re-linking mounted", from) - from);
}

// Each case runs -t, then the same arguments without -t, and compares what the first reported with
// what the second did.
TEST(PkglinkE2EDryRun, TestOnAStoppedContainerReportsTheRealRun) {
    struct Case {
        std::string name;
        int layout;
        std::string fs;
        std::vector<std::string> options;
        // When false, the options make the real run relink nothing, so its output and the
        // configuration stay as in the dry run.
        bool limits_met;
    } cases[] = {
        {"class 2", 4, "005.004", {}, true},
        {"class 1, a shortcut among the files, every item listed",
         3,
         "005.003",
         {"-v", "-v"},
         true},
        {"count limit not met", 4, "005.004", {"-c", "95"}, false},
    };
    const std::string shortcut_path = "/usr/lib/d000/f00001";
    // This file gets a second name in 102 and must stay a plain file.
    const std::string hardlinked_path = "/usr/bin/d000/f00000";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TestHost h;
        ASSERT_TRUE(h.ok());
        for (int id : {101, 102}) {
            kqsim::ContainerSpec spec;
            spec.id = id;
            spec.layout = c.layout;
            spec.fs_version = c.fs;
            ASSERT_TRUE(h.AddContainer(spec)) << kqsim::last_error();
        }
        kqsim::FillSpec fill;
        fill.ids = {101, 102};
        fill.files = 300;
        fill.changed = 0.1;
        fill.extra = 0.05;
        fill.sizes.max_size = 16384;
        ASSERT_EQ(kqsim::fill_containers(h.host(), fill), 0) << kqsim::last_error();
        ASSERT_TRUE(BuildSet(&h, 101, {"centos-5"}, {{"base", "", {"/usr", "/etc", "/opt"}}}))
            << kqsim::last_error();
        // A file with a second link is never re-linked; a shortcut to the
        // package file is read where it points.
        ASSERT_EQ(link(h.File(102, hardlinked_path).c_str(), h.File(102, "/var/second").c_str()),
                  0);
        // Only the layout-3 case turns this file into a shortcut to the package copy, checking
        // that the scan reads a shortcut where it points.
        if (c.layout == 3) {
            ASSERT_EQ(kqsim::replace_file(h.File(102, shortcut_path),
                                          "////centos/base" + shortcut_path, 01644),
                      0);
        }
        const std::string conf_before = h.ConfText(102);
        const auto tree_before = TreeState(kqsim::private_dir(h.host(), 102));
        // All three snapshots are taken before the dry run.
        const auto template_before = TreeState(kqsim::template_dir(h.host()));

        std::vector<std::string> args = c.options;
        // Results in -t, the case's options, the container and the package set, in that order.
        args.insert(args.begin(), "-t");
        args.insert(args.end(), {"102", "centos/5"});
        kqsim::RunResult dry = h.Run(args);
        EXPECT_EQ(dry.status, 0);
        const int files = FilesToRelink(dry.err);
        // More than 200 of the 300 files have a package copy to relink against.
        EXPECT_GT(files, 200) << dry.err;
        EXPECT_NE(dry.err.find("Caching hardlinks is not supported yet (/kq/private/102/"),
                  std::string::npos)
            << dry.err;
        EXPECT_EQ(dry.err.find("Unable to open"), std::string::npos) << dry.err;
        // An empty log means the dry run issued no mount command.
        EXPECT_EQ(h.Log(), std::vector<std::string>{}) << "nothing is mounted";
        EXPECT_EQ(h.ConfText(102), conf_before);
        EXPECT_TRUE(TreeState(kqsim::private_dir(h.host(), 102)) == tree_before)
            << "the private area is unchanged";
        EXPECT_TRUE(TreeState(kqsim::template_dir(h.host())) == template_before);
        // The dry run leaves no per-container lock behind.
        EXPECT_FALSE(kqsim::exists_nofollow(h.Path("/kq/lock/102.lck")));

        // Dropping the first argument removes -t.
        kqsim::RunResult real = h.Run(std::vector<std::string>(args.begin() + 1, args.end()));
        EXPECT_EQ(real.status, 0);
        // The real run prints what the test run printed, then re-links.
        EXPECT_EQ(Statistics(real.err), Statistics(dry.err));
        // The real run's standard error starts with the dry run's, byte for byte; the real run's
        // re-linking output follows it.
        EXPECT_TRUE(real.err.compare(0, dry.err.size(), dry.err) == 0)
            << "the scans differ before their statistics";
        // The real run mounts the container and unmounts it through kqctl with --skiplock.
        EXPECT_EQ(h.Log(), (std::vector<std::string>{"kqctl --skiplock mount 102",
                                                     "kqctl --skiplock umount 102"}));
        int relinked = 0;
        std::vector<std::string> paths;
        // Counts the package files whose entry in 102 is now a shortcut to that file's copy in the
        // package set.
        ASSERT_EQ(kqsim::collect_files(kqsim::template_dir(h.host()) + "/centos/base", "", &paths),
                  0);
        for (const std::string &path : paths) {
            std::string entry = Entry(h, 102, path);
            if (entry.find(":////centos/base" + path) != std::string::npos) relinked++;
        }
        // With the limits met, the number relinked equals the count the dry run reported;
        // otherwise nothing is relinked.
        EXPECT_EQ(relinked, c.limits_met ? files : 0);
        // The file with a second link stays a plain file in every case.
        EXPECT_EQ(Entry(h, 102, hardlinked_path).rfind("file:", 0), 0u);
        if (c.limits_met) {
            EXPECT_NE(real.err.find("\rContainer 102: " + std::to_string(files) +
                                    " files linked to centos/5.\n"),
                      std::string::npos)
                << real.err;
            // A successful relink appends a TEMPLATES line naming the set.
            EXPECT_EQ(h.ConfText(102), conf_before + "\nTEMPLATES=\"centos/5\"\n");
        } else {
            // With the limits not met, the real run prints exactly what the dry run printed and
            // stops after its statistics.
            EXPECT_TRUE(real.err == dry.err);
            EXPECT_EQ(h.ConfText(102), conf_before);
        }
    }
}

}  // namespace
