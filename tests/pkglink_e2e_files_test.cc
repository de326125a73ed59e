// kqpkglink end to end: package directories and collisions, and the files
// that are skipped (hard links, busy, changed while read or between the
// scan and the re-link, failed replacement).
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/host/host.h"
#include "sim/host/util.h"
#include "support/string_table.h"
#include "tests/pkglink_e2e_util.h"

namespace {

using namespace pkglink_e2e;

// The last line of every run that relinks files of 101 and updates its configuration.
const std::string kUpdated = "Config file for Container 101 was updated!\n";

// The order in which the package file table yields `keys`: by bucket of
// 1024.  REQUIRES: no two keys share a bucket.
std::vector<std::string> TableOrder(std::vector<std::string> keys) {
    // The bucket is stringHash modulo 1024; sorting by bucket reproduces the table's iteration
    // order.
    auto bucket = [](const std::string &k) { return stringHash(k.data(), k.size()) % 1024; };
    std::sort(keys.begin(), keys.end(), [&](const auto &a, const auto &b) { return bucket(a) < bucket(b); });
    // The keys are sorted, so checking neighbours is enough to prove that all buckets differ;
    // otherwise the order would be undefined.
    for (size_t i = 1; i < keys.size(); i++) EXPECT_NE(bucket(keys[i - 1]), bucket(keys[i])) << keys[i];
    return keys;
}

void AddStandard(TestHost *h) {
    kqsim::ContainerSpec spec;
    spec.id = 101;
    ASSERT_TRUE(h->ok());
    ASSERT_TRUE(h->AddContainer(spec)) << kqsim::last_error();
    ASSERT_TRUE(WriteStandardFiles(h, 101));
}

// The packages' directories carry their suffixes (bin_i386, etc_all); the "none" line added to the
// set's configuration names a missing directory, which the load reports and skips.
TEST(PkglinkE2EFiles, SuffixedDirectoriesAndMissingWords) {
    TestHost h;
    AddStandard(&h);
    ASSERT_TRUE(BuildSet(&h, 101, {"centos-5"}, {{"bin", "_i386", {"/usr/bin"}}, {"etc", "_all", {"/etc"}}}))
        << kqsim::last_error();
    ASSERT_EQ(kqsim::append_file(h.Path("/kq/template/centos/conf/centos.conf.5"), "none\n"), 0);
    kqsim::RunResult r = h.Run({"101", "centos/5"});
    EXPECT_EQ(r.status, 0);
    // Five files totalling 15000 bytes are scanned, and all five are relinked.
    EXPECT_EQ(r.err, "Unable to stat directory: /kq/template/centos/none\nSkipping....\n" +
                         LoadText("centos/5", {0, 1, 1, 1, 5}, 5) + ScanText(101, Seq(5), 5, 15000) +
                         RelinkText(101, {"", "", "", "", ""}, "centos/5") + kUpdated);
    EXPECT_EQ(Entry(h, 101, "/usr/bin/b"), "shortcut:////centos/bin_i386/usr/bin/b:1644");
    EXPECT_EQ(Entry(h, 101, "/etc/extra"), "shortcut:////centos/etc_all/etc/extra:1644");
    EXPECT_EQ(TempReferences(h, 101), std::vector<std::string>{});
}

// Both packages hold /usr/bin, so their file paths collide.
TEST(PkglinkE2EFiles, CollisionsAndIdenticalDuplicates) {
    TestHost h;
    AddStandard(&h);
    ASSERT_TRUE(BuildSet(&h, 101, {"centos-5"}, {{"p1", "", {"/usr/bin"}}, {"p2", "", {"/usr/bin"}}}));
    // p2 is loaded first (it was pushed last) and keeps /usr/bin/a, whose
    // content differs from p1's and the container's.
    ASSERT_EQ(kqsim::write_file(h.Path("/kq/template/centos/p2/usr/bin/a"), Pattern(1000, 77)), 0);
    // Each key in table order adds one progress step; /usr/bin/a is not counted, because the copy
    // kept for it differs from the container's. For example, the order b, a, c, d gives progress
    // 1, 1, 2, 3.
    std::vector<std::string> order = TableOrder({"/usr/bin/a", "/usr/bin/b", "/usr/bin/c", "/usr/bin/d"});
    std::vector<int> progress;
    std::vector<std::string> events;
    int found = 0;
    for (const std::string &key : order) {
        if (key != "/usr/bin/a") {
            found++;
            events.push_back("");
        }
        progress.push_back(found);
    }
    kqsim::RunResult r = h.Run({"101", "centos/5"});
    EXPECT_EQ(r.status, 0);
    std::string load = LoadText("centos/5", {0, 0, 4, 4, 4, 4}, 4);
    // The collision report goes just before the last "\rLoading" line of the load text.
    load.insert(load.rfind("\rLoading"), "File collision:\nFile: /usr/bin/a\nPackages: centos/p1 and centos/p2\n");
    // Three files of 3000 bytes each are found, 9000 in all.
    EXPECT_EQ(r.err, load + ScanText(101, progress, 3, 9000) + RelinkText(101, events, "centos/5") + kUpdated);
    // /usr/bin/a stays the container's own 1000-byte file.
    EXPECT_EQ(Entry(h, 101, "/usr/bin/a"), "file:1000");
    for (const char *path : {"/usr/bin/b", "/usr/bin/c", "/usr/bin/d"}) {
        EXPECT_EQ(Entry(h, 101, path), "shortcut:////centos/p2" + std::string(path) + ":1644");
    }
}

TEST(PkglinkE2EFiles, FilesThatAreNotRelinked) {
    TestHost h;
    AddStandard(&h);
    ASSERT_TRUE(BuildSet(&h, 101, {"centos-5"}, {{"bash", "", {"/usr/bin"}}, {"etc", "", {"/etc"}}}));
    ASSERT_EQ(link(h.File(101, "/usr/bin/b").c_str(), h.File(101, "/usr/bin/b2").c_str()), 0);
    ASSERT_EQ(kqsim::set_file_fault(h.host(), 101, "/usr/bin/c", "busy"), 0) << kqsim::last_error();
    ASSERT_EQ(kqsim::set_file_fault(h.host(), 101, "/usr/bin/d", "change"), 0);
    ASSERT_EQ(kqsim::set_file_fault(h.host(), 101, "/usr/bin/a", "replacefail"), 0);
    // Instead of a match, the scan prints these lines for skipped files; the ones for b and c
    // start with a newline, and the one for d does not.
    const std::map<std::string, std::string> scan_messages = {
        {"/usr/bin/b", "\nCaching hardlinks is not supported yet (/kq/private/101/fs/root/usr/bin/b)\n"},
        {"/usr/bin/c", "\nFile /kq/root/101/usr/bin/c is BUSY, Skipping ...\n"},
        {"/usr/bin/d", "File /kq/root/101/usr/bin/d was changed, Skipping ...\n"},
    };
    std::string scan = "Scanning Container 101...";
    std::vector<std::string> events;
    int found = 0;
    // Files without a scan message are counted as found; /usr/bin/a is found, but its replacement
    // fails, so its re-link event is the failure line.
    for (const std::string &key : TableOrder({"/usr/bin/a", "/usr/bin/b", "/usr/bin/c", "/usr/bin/d", "/etc/extra"})) {
        auto it = scan_messages.find(key);
        if (it != scan_messages.end()) {
            scan += it->second;
        } else {
            found++;
            events.push_back(key == "/usr/bin/a" ? "Failed to re-link /kq/root/101/usr/bin/a. Skipping...\n" : "");
        }
        // A progress step follows every key, including skipped ones, and shows the number found so
        // far.
        scan += "\rScanning Container 101:  " + std::to_string(found) + "...";
    }
    // The two found files are /usr/bin/a and /etc/extra; a is counted here even though its
    // replacement fails later.
    scan += "\rContainer 101 is scanned. 2 files to re-link.\nTotal size of file to re-link: 6000 bytes\n";
    kqsim::RunResult r = h.Run({"-c", "0", "-s", "0", "101", "centos/5"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, LoadText("centos/5", {0, 1, 1, 1, 5}, 5) + scan + RelinkText(101, events, "centos/5") + kUpdated);
    const std::pair<const char *, const char *> wants[] = {
        {"/usr/bin/a", "file:1000"}, {"/usr/bin/b", "file:2000"}, {"/usr/bin/b2", "file:2000"},
        {"/usr/bin/c", "file:3000"}, {"/usr/bin/d", "file:4000"},
        {"/etc/extra", "shortcut:////centos/etc/etc/extra:1644"}};
    // Of these, only /etc/extra becomes a shortcut; the failed, hard-linked, busy and changed
    // files keep their content.
    for (const auto &[path, entry] : wants) EXPECT_EQ(Entry(h, 101, path), entry) << path;
    // No temporary reference is left, even after the failed replacement.
    EXPECT_EQ(TempReferences(h, 101), std::vector<std::string>{}) << "also after a failed replacement";
}

// Per the field comment, the victim changes while the run waits to re-link. Comparing bytes
// notices a change to either copy, but --md5only does not notice a change to the package copy, so
// it relinks anyway.
TEST(PkglinkE2EFiles, ChangedBetweenScanAndRelink) {
    const std::string changed = "File /kq/root/101/usr/bin/a was changed. Skipping...\n";
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::string victim;   // changed while the program waits to re-link
        bool relinked;        // /usr/bin/a
    } cases[] = {
        {"container file, bytes compared", {"101", "centos/5"}, "/kq/private/101/fs/root/usr/bin/a", false},
        {"container file, --md5only", {"-m", "101", "centos/5"}, "/kq/private/101/fs/root/usr/bin/a", false},
        {"package file, bytes compared", {"101", "centos/5"}, "/kq/template/centos/bash/usr/bin/a", false},
        {"package file, --md5only: digest only, no byte comparison", {"--md5only", "101", "centos/5"},
         "/kq/template/centos/bash/usr/bin/a", true},
    };
    std::vector<std::string> order = TableOrder({"/usr/bin/a", "/usr/bin/b", "/usr/bin/c", "/usr/bin/d"});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TestHost h;
        AddStandard(&h);
        ASSERT_TRUE(BuildSet(&h, 101, {"centos-5"}, {{"bash", "", {"/usr/bin"}}}));
        std::string before_relink = LoadText("centos/5", {0, 0, 4}, 4) + ScanText(101, Seq(4), 4, 10000);
        std::vector<std::string> events;
        for (const std::string &key : order) events.push_back(key == "/usr/bin/a" && !c.relinked ? changed : "");
        // The run is held once its standard error reaches the length of before_relink, which is
        // where the victim is changed.
        kqsim::RunResult r = h.RunStalled(before_relink.size(), c.victim, c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, before_relink + RelinkText(101, events, "centos/5") + kUpdated);
        // /usr/bin/a becomes a shortcut only in the --md5only case with a changed package copy; in
        // every case, the unchanged /usr/bin/b is relinked.
        EXPECT_EQ(Entry(h, 101, "/usr/bin/a"), c.relinked ? "shortcut:////centos/bash/usr/bin/a:1644" : "file:1000");
        EXPECT_EQ(Entry(h, 101, "/usr/bin/b"), "shortcut:////centos/bash/usr/bin/b:1644");
    }
}

}  // namespace
