// Host creation, containers and the platform state files.
#include "sim/host/host.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include "sim/host/test_util.h"

namespace {

using kqsim::Host;
using kqsim::test::list_tree;
using kqtest::TempDir;

// Each test gets a fresh host at TMP/h, so tests never see one another's containers, mounts or
// log.
class HostTest : public ::testing::Test {
 protected:
    void SetUp() override {
        ASSERT_FALSE(tmp_.path().empty());
        ASSERT_EQ(0, kqsim::host_create(tmp_.path() + "/h", &host_)) << kqsim::last_error();
    }
    TempDir tmp_;
    Host host_;
};

// Checks that host_create makes exactly the directories in the map: the four state files are taken
// out of the listing first, after checking they exist, so any other extra or missing entry fails
// the map comparison.
TEST_F(HostTest, CreateMakesExactlyTheHostTree) {
    std::map<std::string, std::string> expected = {
        {"/etc", "d"}, {"/etc/sysconfig", "d"}, {"/etc/sysconfig/kq-scripts", "d"},
        {"/kq", "d"}, {"/kq/lock", "d"}, {"/kq/template", "d"}, {"/kq/template/vc", "d"},
        {"/kq/template/kqcaches", "d"}, {"/kq/private", "d"}, {"/kq/root", "d"},
        {"/var", "d"}, {"/var/spool", "d"}, {"/var/spool/corvanta", "d"},
        {"/sim", "d"}, {"/sim/quota", "d"}, {"/sim/fail", "d"},
    };
    std::map<std::string, std::string> tree = list_tree(host_.dir);
    for (const char *f : {"/etc/sysconfig/kq", "/sim/mounts", "/sim/layouts", "/sim/log"}) {
        ASSERT_TRUE(tree.count(f)) << f;
        tree.erase(f);
    }
    EXPECT_EQ(expected, tree);
    // The value is written quoted even though the header describes the line without quotes.
    EXPECT_EQ("TEMPLATE=\"/kq/template\"\n", kqtest::ReadFile(host_.dir + "/etc/sysconfig/kq"));
    EXPECT_EQ("", kqtest::ReadFile(host_.dir + "/sim/mounts"));
    EXPECT_EQ(tmp_.path() + "/h", host_.dir);

    Host again;
    // A second create on the now non-empty directory must fail, while opening it succeeds and
    // yields the same directory string.
    EXPECT_EQ(-1, kqsim::host_create(host_.dir, &again)) << "a non-empty directory is refused";
    EXPECT_EQ(0, kqsim::host_open(host_.dir, &again));
    EXPECT_EQ(host_.dir, again.dir);
    // TMP itself lacks etc/sysconfig/kq and sim, so opening it fails with that message.
    EXPECT_EQ(-1, kqsim::host_open(tmp_.path(), &again));
    EXPECT_NE(std::string::npos, std::string(kqsim::last_error()).find("not a simulated host"));
}

TEST_F(HostTest, AddContainerWritesConfigurationAreaAndState) {
    // One row per container, covering each placement rule: layout 0 keeps files in root, any other
    // layout (negative ones included) uses fs/root, and the VERSION link sits under fs only from
    // layout 4 on.
    struct Case {
        int id;
        int layout;
        std::string fs;
        bool with_uuid;
        std::string name;
        bool mounted;
        const char *files_dir;     // relative to the private area
        const char *version_link;  // relative to the private area, or null
    };
    // Row 104 has fs "" and so no link; row 105 shows that a version text such as "004.999" is
    // stored as it stands.
    const Case cases[] = {
        {101, 4, "005.004", true, "web", true, "fs/root", "fs/VERSION"},
        {102, 3, "005.003", false, "", false, "fs/root", "VERSION"},
        {103, 0, "005.003", true, "", false, "root", "VERSION"},
        {104, 7, "", true, "db", true, "fs/root", nullptr},
        {105, -2, "004.999", true, "", false, "fs/root", "VERSION"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        kqsim::ContainerSpec spec;
        spec.id = c.id;
        spec.layout = c.layout;
        spec.fs_version = c.fs;
        spec.with_uuid = c.with_uuid;
        spec.name = c.name;
        spec.mounted = c.mounted;
        // Only 101 gets a fixed UUID; the others get a generated one (or none), checked only for
        // its 36-character length.
        if (c.id == 101) spec.uuid = "0b6c6b9e-4d1f-4d7a-9c3e-2f1a5b7c9d01";
        spec.extra_lines = {"KQCACHE=\"c1 c2\""};
        ASSERT_EQ(0, kqsim::add_container(host_, spec)) << kqsim::last_error();

        std::string ids = std::to_string(c.id);
        std::string conf =
            kqtest::ReadFile(host_.dir + "/etc/sysconfig/kq-scripts/" + ids + ".conf");
        std::string uuid;
        ASSERT_EQ(0, kqsim::container_uuid(host_, c.id, &uuid));
        // Expected ID.conf line order is VE_ROOT, VE_PRIVATE, OSTEMPLATE, then UUID and NAME when
        // present, then the extra lines.
        std::string want = "VE_ROOT=\"/kq/root/$VEID\"\nVE_PRIVATE=\"/kq/private/$VEID\"\nOSTEMPLATE=\"centos-5\"\n";
        if (c.with_uuid) {
            ASSERT_EQ(36u, uuid.size());
            want += "UUID=\"" + uuid + "\"\n";
        } else {
            EXPECT_EQ("", uuid);
        }
        if (!c.name.empty()) want += "NAME=\"" + c.name + "\"\n";
        want += "KQCACHE=\"c1 c2\"\n";
        EXPECT_EQ(want, conf);
        if (c.id == 101) {
            EXPECT_EQ("0b6c6b9e-4d1f-4d7a-9c3e-2f1a5b7c9d01", uuid);
        }

        std::string priv = host_.dir + "/kq/private/" + ids;
        EXPECT_EQ(priv, kqsim::private_dir(host_, c.id));
        EXPECT_EQ(host_.dir + "/kq/root/" + ids, kqsim::root_dir(host_, c.id));
        EXPECT_EQ(priv + "/" + c.files_dir, kqsim::files_dir(host_, c.id));
        EXPECT_TRUE(kqsim::is_dir(priv + "/" + c.files_dir));
        EXPECT_TRUE(kqsim::is_dir(host_.dir + "/kq/root/" + ids));
        std::map<std::string, std::string> tree = list_tree(priv);
        // For layout 0, root is the files directory itself, so the "fs/root" link is expected only
        // otherwise.
        if (c.layout != 0) {
            EXPECT_EQ("l:fs/root", tree["/root"]);
        }
        if (c.version_link) {
            EXPECT_EQ("l:" + c.fs, tree[std::string("/") + c.version_link]);
        }
        // Counts every tree entry whose path contains VERSION, proving there is exactly one link
        // (or none) and not one in each place.
        size_t links = 0;
        for (const auto &[path, what] : tree) links += path.find("VERSION") != std::string::npos;
        EXPECT_EQ(c.version_link ? 1u : 0u, links);

        std::string layouts = kqtest::ReadFile(host_.dir + "/sim/layouts");
        // sim/layouts holds "/kq/private/ID LAYOUT" lines; for 105 that is "/kq/private/105 -2".
        EXPECT_NE(std::string::npos, layouts.find("/kq/private/" + ids + " " + std::to_string(c.layout) + "\n"));
        unsigned v[6];
        // The quota file is two lines of three unsigned numbers; only the hard block limit is
        // checked against the default 1048576.
        ASSERT_EQ(
            6, sscanf(kqtest::ReadFile(host_.dir + "/sim/quota/" + ids).c_str(),
                      "%14u %14u %14u\n%14u %14u %14u", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]));
        EXPECT_EQ(1048576u, v[2]);
        std::vector<int> mounted = kqsim::mounted_containers(host_);
        EXPECT_EQ(c.mounted, std::find(mounted.begin(), mounted.end(), c.id) != mounted.end());
    }
    // sim/mounts keeps the order in which containers were added: 101 before 104.
    EXPECT_EQ((std::vector<int>{101, 104}), kqsim::mounted_containers(host_));
    std::string value;
    // conf_value removes the quotes and replaces $VEID, so "/kq/private/$VEID" reads back as
    // "/kq/private/102".
    EXPECT_EQ(0, kqsim::conf_value(host_, 102, "VE_PRIVATE", &value));
    EXPECT_EQ("/kq/private/102", value);
    EXPECT_EQ(0, kqsim::conf_value(host_, 101, "KQCACHE", &value));
    EXPECT_EQ("c1 c2", value);
    // TEMPLATES is not a key of ID.conf, so the lookup fails.
    EXPECT_EQ(-1, kqsim::conf_value(host_, 101, "TEMPLATES", &value));
}

TEST_F(HostTest, AddContainerRefusesBadRequests) {
    kqsim::ContainerSpec ok;
    ok.id = 200;
    ASSERT_EQ(0, kqsim::add_container(host_, ok));
    struct Case {
        const char *what;
        kqsim::ContainerSpec spec;
        const char *message;
    };
    std::vector<Case> cases;
    // Each case starts from a default spec with the unused ID 201 and changes one field; the
    // expected text is matched as a substring of last_error().
    auto add = [&](const char *what, auto change, const char *message) {
        kqsim::ContainerSpec s;
        s.id = 201;
        change(s);
        cases.push_back({what, s, message});
    };
    add("ID 0", [](kqsim::ContainerSpec &s) { s.id = 0; }, "bad container ID");
    add("negative ID", [](kqsim::ContainerSpec &s) { s.id = -5; }, "bad container ID");
    add("existing", [](kqsim::ContainerSpec &s) { s.id = 200; }, "exists already");
    add("bad UUID", [](kqsim::ContainerSpec &s) { s.uuid = "not-a-uuid"; }, "bad UUID");
    // The comma operator sets both fields: an explicit UUID together with with_uuid false is
    // refused.
    add("UUID without UUID", [](kqsim::ContainerSpec &s) { s.with_uuid = false, s.uuid = "0b6c6b9e-4d1f-4d7a-9c3e-2f1a5b7c9d01"; },
        "without UUID");
    add("name with space", [](kqsim::ContainerSpec &s) { s.name = "a b"; }, "bad container name");
    add("quoted template", [](kqsim::ContainerSpec &s) { s.ostemplate = "x\"y"; }, "bad OS template");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(-1, kqsim::add_container(host_, c.spec));
        EXPECT_NE(std::string::npos, std::string(kqsim::last_error()).find(c.message)) << kqsim::last_error();
    }
    // No rejected request may leave a configuration file or private area behind.
    EXPECT_FALSE(kqsim::exists_nofollow(host_.dir + "/etc/sysconfig/kq-scripts/201.conf"));
    EXPECT_FALSE(kqsim::exists_nofollow(host_.dir + "/kq/private/201"));
}

TEST_F(HostTest, MountListQuotaFailuresFaultsAndLog) {
    for (int id : {1, 2, 3}) {
        kqsim::ContainerSpec s;
        s.id = id;
        ASSERT_EQ(0, kqsim::add_container(host_, s));
    }
    ASSERT_EQ(0, kqsim::set_mounted(host_, 3, true));
    ASSERT_EQ(0, kqsim::set_mounted(host_, 1, true));
    // Marking 3 again does not add a second line, and the order stays the order of the first
    // marking.
    ASSERT_EQ(0, kqsim::set_mounted(host_, 3, true));
    EXPECT_EQ("3\n1\n", kqtest::ReadFile(host_.dir + "/sim/mounts"));
    ASSERT_EQ(0, kqsim::set_mounted(host_, 3, false));
    EXPECT_EQ((std::vector<int>{1}), kqsim::mounted_containers(host_));
    // Container 9 was never added, so it cannot be marked.
    EXPECT_EQ(-1, kqsim::set_mounted(host_, 9, true));

    kqsim::QuotaFigures q;
    // 4294967295 is the largest uint32_t; it must survive the write and the %14u read.
    q.block_used = 100, q.block_soft = 200, q.block_hard = 4294967295u;
    q.inode_used = 7, q.inode_soft = 8, q.inode_hard = 9;
    ASSERT_EQ(0, kqsim::set_quota(host_, 2, q));
    unsigned v[6];
    ASSERT_EQ(6,
              sscanf(kqtest::ReadFile(host_.dir + "/sim/quota/2").c_str(),
                     "%14u %14u %14u\n%14u %14u %14u", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]));
    EXPECT_EQ((std::vector<unsigned>{100, 200, 4294967295u, 7, 8, 9}), std::vector<unsigned>(v, v + 6));
    // Text mode replaces the whole file with the bytes given, even when they do not parse as
    // figures.
    ASSERT_EQ(0, kqsim::set_quota_text(host_, 2, "garbage\n"));
    EXPECT_EQ("garbage\n", kqtest::ReadFile(host_.dir + "/sim/quota/2"));

    ASSERT_EQ(0, kqsim::set_command_failure(host_, "kqctl.umount", 4));
    ASSERT_EQ(0, kqsim::set_command_failure(host_, "kqquota", 255));
    // A failure is a file sim/fail/NAME holding the status and a newline; status 0 deletes that
    // file.
    EXPECT_EQ("4\n", kqtest::ReadFile(host_.dir + "/sim/fail/kqctl.umount"));
    ASSERT_EQ(0, kqsim::set_command_failure(host_, "kqquota", 0));
    EXPECT_FALSE(kqsim::exists_nofollow(host_.dir + "/sim/fail/kqquota"));
    // Refused: an unknown command, an empty verb after the dot, the verb "Mount", and statuses
    // outside 0..255.
    for (auto [command, status] : std::vector<std::pair<const char *, int>>{
             {"kqpkg", 1}, {"kqctl.", 1}, {"kqctl.Mount", 1}, {"kqctl", 256}, {"kqctl", -1}}) {
        SCOPED_TRACE(std::string(command) + " " + std::to_string(status));
        EXPECT_EQ(-1, kqsim::set_command_failure(host_, command, status));
    }

    std::string file = kqsim::files_dir(host_, 2) + "/data";
    ASSERT_EQ(0, kqsim::write_file(file, "x"));
    char value[32] = {};
    // The fault is stored in the extended attribute user.kqsim.fault of the file itself, read
    // without following links; each set replaces the previous value.
    for (const char *fault : {"busy", "change", "cachefail", "replacefail"}) {
        ASSERT_EQ(0, kqsim::set_file_fault(host_, 2, "/data", fault)) << kqsim::last_error();
        ssize_t n = lgetxattr(file.c_str(), "user.kqsim.fault", value, sizeof value - 1);
        ASSERT_GT(n, 0);
        EXPECT_EQ(fault, std::string(value, static_cast<size_t>(n)));
    }
    // "none" clears the attribute just as "" does, and clearing an attribute that is not there
    // still succeeds.
    ASSERT_EQ(0, kqsim::set_file_fault(host_, 2, "/data", "none"));
    EXPECT_LT(lgetxattr(file.c_str(), "user.kqsim.fault", value, sizeof value), 0);
    EXPECT_EQ(0, kqsim::set_file_fault(host_, 2, "/data", "")) << "clearing twice is fine";
    // Refused: an unknown fault name, a path naming no file, a path without a leading "/", and an
    // unknown container.
    EXPECT_EQ(-1, kqsim::set_file_fault(host_, 2, "/data", "slow"));
    EXPECT_EQ(-1, kqsim::set_file_fault(host_, 2, "/missing", "busy"));
    EXPECT_EQ(-1, kqsim::set_file_fault(host_, 2, "data", "busy"));
    EXPECT_EQ(-1, kqsim::set_file_fault(host_, 77, "/data", "busy"));

    ASSERT_EQ(0, kqsim::append_file(host_.dir + "/sim/log", "kqctl --skiplock mount 1\nkqquota -b show 2\n"));
    std::vector<std::string> lines;
    ASSERT_EQ(0, kqsim::read_log(host_, &lines));
    EXPECT_EQ((std::vector<std::string>{"kqctl --skiplock mount 1", "kqquota -b show 2"}), lines);
    ASSERT_EQ(0, kqsim::clear_log(host_));
    ASSERT_EQ(0, kqsim::read_log(host_, &lines));
    EXPECT_TRUE(lines.empty());
}

}  // namespace
