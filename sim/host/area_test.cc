// Package sets, named caches and attaching containers to named caches.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "sim/host/host.h"
#include "sim/host/test_util.h"

namespace {

using kqsim::Host;
using kqsim::test::list_tree;
using kqtest::TempDir;

// Builds a host with containers 101 and 102, then fills both through fill_containers with 100
// files of up to 8192 bytes, with changed = 0.2.
class AreaTest : public ::testing::Test {
 protected:
    void SetUp() override {
        ASSERT_EQ(0, kqsim::host_create(tmp_.path() + "/h", &host_));
        for (int id : {101, 102}) {
            kqsim::ContainerSpec spec;
            spec.id = id;
            // Container 102 starts with a KQCACHE value, so attaching must add to it rather than
            // write a new one.
            if (id == 102) spec.extra_lines = {"KQCACHE=\"base-old\""};
            ASSERT_EQ(0, kqsim::add_container(host_, spec));
        }
        spec_.ids = {101, 102};
        spec_.files = 100;
        spec_.changed = 0.2;
        spec_.sizes.max_size = 8192;
        spec_.sizes.large_share = 0;
        ASSERT_EQ(0, kqsim::fill_containers(host_, spec_)) << kqsim::last_error();
    }
    TempDir tmp_;
    Host host_;
    kqsim::FillSpec spec_;
};

TEST_F(AreaTest, PackageSetHasConfigurationAndNamedDirectories) {
    kqsim::PackageSetSpec set;
    set.pkgset = "centos-5";
    set.version = "default";
    set.compatible = {"centos-5", "centos-5-x86_64"};
    set.from = 101;
    set.packages = {{"bash-3.2", "", {"/usr/bin"}},
                    {"glibc-2.5", "_i386", {"/usr/lib/d000", "/etc/d000/f00003"}},
                    {"tzdata", "_all", {"/usr/share"}}};
    ASSERT_EQ(0, kqsim::build_package_set(host_, set)) << kqsim::last_error();
    std::string tdir = kqsim::template_dir(host_) + "/centos-5";
    EXPECT_EQ(
        "%compatible_sets\ncentos-5\ncentos-5-x86_64\n%version\nbash-3.2\nglibc-2.5\ntzdata\n",
        kqtest::ReadFile(tdir + "/conf/centos-5.conf.default"));
    std::vector<std::string> names;
    ASSERT_EQ(0, kqsim::list_dir(tdir, &names));
    EXPECT_EQ((std::vector<std::string>{"bash-3.2", "conf", "glibc-2.5_i386", "tzdata_all"}), names);

    std::string src = kqsim::files_dir(host_, 101);
    auto container = list_tree(src);
    // A directory prefix carries a trailing slash, so "/usr/bin/" does not match a sibling such as
    // "/usr/binx". A file prefix is matched by an exact path.
    struct Pkg {
        const char *dir;
        std::vector<std::string> prefixes;
    };
    for (const Pkg &p : {Pkg{"bash-3.2", {"/usr/bin/"}}, Pkg{"glibc-2.5_i386", {"/usr/lib/d000/", "/etc/d000/f00003"}},
                         Pkg{"tzdata_all", {"/usr/share/"}}}) {
        SCOPED_TRACE(p.dir);
        auto pkg = list_tree(tdir + "/" + p.dir);
        size_t files = 0;
        for (const auto &[path, what] : pkg) {
            if (what == "d") continue;
            ++files;
            // The mode and mtime must match the source file, and the list_tree description must
            // match too.
            EXPECT_EQ(container[path], what) << path;
            struct stat a, b;
            ASSERT_EQ(0, stat((src + path).c_str(), &a));
            ASSERT_EQ(0, stat((tdir + "/" + p.dir + path).c_str(), &b));
            EXPECT_EQ(a.st_mtime, b.st_mtime);
            EXPECT_EQ(a.st_mode, b.st_mode);
        }
        size_t expected = 0;
        for (const auto &[path, what] : container)
            for (const std::string &prefix : p.prefixes)
                expected += what[0] == 'f' && (path.compare(0, prefix.size(), prefix) == 0 || path == prefix);
        EXPECT_EQ(expected, files);
        // Guards against a pass where no source file falls under the prefix.
        EXPECT_GT(files, 0u);
    }
}

TEST_F(AreaTest, PackageSetRefusals) {
    struct Case {
        const char *what;
        kqsim::PackageSetSpec set;
    };
    // The cases are, in order: a suffix other than none, _i386 or _all; a prefix absent from the
    // source; source id 0; a slash in the set name; and a package with no prefixes.
    const Case cases[] = {
        {"bad suffix", {"s", "v", {"centos-5"}, 101, {{"p", "_x86_64", {"/usr/bin"}}}}},
        {"missing prefix", {"s", "v", {"centos-5"}, 101, {{"p", "", {"/nonexistent"}}}}},
        {"no source", {"s", "v", {"centos-5"}, 0, {{"p", "", {"/usr/bin"}}}}},
        {"slash in set", {"a/b", "v", {}, 101, {}}},
        {"package without files", {"s", "v", {}, 101, {{"p", "", {}}}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(-1, kqsim::build_package_set(host_, c.set));
        // Every refusal must leave a message in last_error.
        EXPECT_STRNE("", kqsim::last_error());
    }
}

TEST_F(AreaTest, AttachLinksEqualFilesAndListsTheCache) {
    // The cache is built from 101. Files of 102 whose list_tree description equals the cache's are
    // the ones attach should link.
    ASSERT_EQ(0, kqsim::build_named_cache(host_, {"base", 101, {"/usr/share", "/etc"}})) << kqsim::last_error();
    std::string cache = kqsim::template_dir(host_) + "/kqcaches/base";
    auto cached = list_tree(cache);
    std::string root = kqsim::files_dir(host_, 102);
    auto before = list_tree(root);
    std::map<std::string, struct stat> stats;
    int expected = 0;
    for (const auto &[path, what] : cached) {
        if (what == "d") continue;
        struct stat st;
        // stat is taken before attaching so the link's mtime and owner can be compared with the
        // file it replaced.
        ASSERT_EQ(0, stat((root + path).c_str(), &st));
        stats[path] = st;
        expected += before[path] == what;
    }
    ASSERT_GT(expected, 0);
    // Requiring some differing files makes the loop below exercise both branches.
    ASSERT_LT(expected, static_cast<int>(stats.size())) << "some files of 102 are changed";

    int linked = -1;
    ASSERT_EQ(0, kqsim::attach_named_cache(host_, 102, "base", &linked)) << kqsim::last_error();
    EXPECT_EQ(expected, linked);
    auto after = list_tree(root);
    for (const auto &[path, st] : stats) {
        SCOPED_TRACE(path);
        if (before[path] == cached[path]) {
            // list_tree shows a symbolic link as "l:" followed by its target.
            EXPECT_EQ("l:////kqcaches/base" + path, after[path]);
            struct stat lst;
            ASSERT_EQ(0, lstat((root + path).c_str(), &lst));
            EXPECT_EQ(st.st_mtime, lst.st_mtime);
            EXPECT_EQ(st.st_uid, lst.st_uid);
        } else {
            EXPECT_EQ(before[path], after[path]) << "a changed file stays";
        }
    }
    for (const auto &[path, what] : before)
        if (!stats.count(path)) {
            EXPECT_EQ(what, after[path]) << path;
        }
    std::string value;
    ASSERT_EQ(0, kqsim::conf_value(host_, 102, "KQCACHE", &value));
    // "base" is added even though "base-old" begins with it, so conf_add_word matches whole words.
    EXPECT_EQ("base-old base", value) << "a name that begins another one is still added";

    ASSERT_EQ(0, kqsim::build_named_cache(host_, {"base-x", 101, {"/usr/bin/d000/f00000"}}));
    ASSERT_EQ(0, kqsim::attach_named_cache(host_, 102, "base-x", &linked));
    // Every file of "base" is already a link, so the second attach links none. The KQCACHE value
    // below also shows "base" is not added twice.
    ASSERT_EQ(0, kqsim::attach_named_cache(host_, 102, "base", &linked));
    EXPECT_EQ(0, linked) << "links are not linked again";
    ASSERT_EQ(0, kqsim::conf_value(host_, 102, "KQCACHE", &value));
    EXPECT_EQ("base-old base base-x", value);
    std::string conf = kqtest::ReadFile(kqsim::conf_path(host_, 102));
    // If find and rfind return the same position, there is exactly one KQCACHE line.
    EXPECT_EQ(conf.find("KQCACHE"), conf.rfind("KQCACHE")) << "one KQCACHE line";

    // The three refusals are an unknown cache name, an unknown container id and a cache name
    // containing a slash.
    EXPECT_EQ(-1, kqsim::attach_named_cache(host_, 102, "nothere", &linked));
    EXPECT_EQ(-1, kqsim::attach_named_cache(host_, 999, "base", &linked));
    EXPECT_EQ(-1, kqsim::build_named_cache(host_, {"../up", 101, {}}));
}

}  // namespace
