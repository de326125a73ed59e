// Filling containers from the generated template tree.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "sim/host/host.h"
#include "sim/host/test_util.h"

namespace {

using kqsim::FileKind;
using kqsim::Host;
using kqsim::test::list_tree;
using kqtest::TempDir;

// Uses EXPECT rather than ASSERT because gtest's fatal assertions cannot be used in a function
// that returns a value.
Host make_host(const TempDir &tmp, const std::string &name, std::vector<int> ids) {
    Host host;
    EXPECT_EQ(0, kqsim::host_create(tmp.path() + "/" + name, &host)) << kqsim::last_error();
    for (int id : ids) {
        kqsim::ContainerSpec spec;
        spec.id = id;
        // Odd IDs get layout 4 (files under fs/root, reached through a root link) and even IDs get
        // layout 0 (a plain root directory), so each fill covers both layouts.
        spec.layout = id % 2 ? 4 : 0;
        EXPECT_EQ(0, kqsim::add_container(host, spec)) << kqsim::last_error();
    }
    return host;
}

// 200 template files, 20 changed and 10 extra per container, with sizes 100..3000 and about 5%
// large files up to 20000.
kqsim::FillSpec small_spec(uint64_t seed) {
    kqsim::FillSpec spec;
    spec.ids = {101, 102};
    spec.files = 200;
    spec.changed = 0.1;
    spec.extra = 0.05;
    spec.sizes.min_size = 100;
    spec.sizes.max_size = 3000;
    spec.sizes.large_share = 0.05;
    spec.sizes.large_max = 20000;
    spec.seed = seed;
    return spec;
}

TEST(Fill, SameSeedSameTreesOtherSeedOtherTrees) {
    TempDir tmp;
    Host a = make_host(tmp, "a", {101, 102}), b = make_host(tmp, "b", {101, 102}), c = make_host(tmp, "c", {101, 102});
    uint64_t bytes_a = 0, bytes_b = 0;
    ASSERT_EQ(0, kqsim::fill_containers(a, small_spec(7), &bytes_a)) << kqsim::last_error();
    ASSERT_EQ(0, kqsim::fill_containers(b, small_spec(7), &bytes_b));
    // Seed 8 must give a different tree while seed 7 is repeated exactly on the second host.
    ASSERT_EQ(0, kqsim::fill_containers(c, small_spec(8)));
    EXPECT_EQ(bytes_a, bytes_b);
    for (int id : {101, 102}) {
        SCOPED_TRACE(id);
        auto ta = list_tree(kqsim::files_dir(a, id));
        EXPECT_EQ(ta, list_tree(kqsim::files_dir(b, id)));
        EXPECT_NE(ta, list_tree(kqsim::files_dir(c, id)));
        // Entries whose text begins with 'f' are regular files: 200 template files plus 10 extras.
        EXPECT_EQ(200u + 10u, std::count_if(ta.begin(), ta.end(), [](auto &e) { return e.second[0] == 'f'; }));
    }
    struct stat st1, st2;
    std::string f = kqsim::fill_plan(small_spec(7), 101)[3].path;
    ASSERT_EQ(0, stat((kqsim::files_dir(a, 101) + f).c_str(), &st1));
    ASSERT_EQ(0, stat((kqsim::files_dir(b, 101) + f).c_str(), &st2));
    // Mtimes come from the seed and index, not from the clock, so both hosts match.
    EXPECT_EQ(st1.st_mtime, st2.st_mtime);
    // Checks the explicit fchmod despite the process umask.
    EXPECT_EQ(0644u, st1.st_mode & 07777);
}

TEST(Fill, SharesOfChangedAndExtraFilesAsAsked) {
    TempDir tmp;
    Host host = make_host(tmp, "h", {101, 102});
    kqsim::FillSpec spec = small_spec(3);
    ASSERT_EQ(0, kqsim::fill_containers(host, spec)) << kqsim::last_error();
    auto plan1 = kqsim::fill_plan(spec, 101), plan2 = kqsim::fill_plan(spec, 102);
    ASSERT_EQ(210u, plan1.size());
    ASSERT_EQ(210u, plan2.size());
    auto t1 = list_tree(kqsim::files_dir(host, 101)), t2 = list_tree(kqsim::files_dir(host, 102));
    int changed1 = 0, changed2 = 0, same = 0, large = 0;
    bool changed_sets_differ = false;
    for (size_t i = 0; i < 200; ++i) {
        SCOPED_TRACE(plan1[i].path);
        ASSERT_EQ(plan1[i].path, plan2[i].path);
        ASSERT_EQ(plan1[i].size, plan2[i].size);
        bool c1 = plan1[i].kind == FileKind::kChanged, c2 = plan2[i].kind == FileKind::kChanged;
        changed1 += c1, changed2 += c2;
        changed_sets_differ |= c1 != c2;
        const std::string &e1 = t1[plan1[i].path], &e2 = t2[plan1[i].path];
        // Each entry's text starts with "f:<size>", so the part before the second colon must match
        // the planned size.
        ASSERT_EQ("f:" + std::to_string(plan1[i].size), e1.substr(0, e1.find(':', 2)));
        // Contents match between containers exactly when neither changed index i, since a changed
        // file is filled from its own container's stream.
        EXPECT_EQ(!c1 && !c2, e1 == e2) << "only files changed in neither container are equal";
        same += e1 == e2;
        EXPECT_GE(plan1[i].size, 100u);
        EXPECT_LE(plan1[i].size, 20000u);
        large += plan1[i].size > 3000;
    }
    EXPECT_EQ(20, changed1);
    EXPECT_EQ(20, changed2);
    EXPECT_TRUE(changed_sets_differ);
    // At most 20 + 20 = 40 indices are changed in either container, so at least 160 of 200 must
    // match.
    EXPECT_GE(same, 160);
    EXPECT_GT(large, 0);
    // About 10 of 200 files are expected to be large at a 5% share; the bounds leave room for
    // chance.
    EXPECT_LT(large, 40);
    for (size_t i = 200; i < 210; ++i) {
        EXPECT_EQ(FileKind::kExtra, plan1[i].kind);
        EXPECT_TRUE(t1.count(plan1[i].path)) << plan1[i].path;
        // Extras at the same plan index have different contents because each is seeded by its
        // container's ID.
        EXPECT_NE(t1[plan1[i].path], t2[plan2[i].path]) << "extra files differ between containers";
    }
}

TEST(Fill, RefusesBadSpecs) {
    TempDir tmp;
    Host host = make_host(tmp, "h", {101});
    struct Case {
        const char *what;
        void (*change)(kqsim::FillSpec *);
    };
    const Case cases[] = {
        {"no container", [](kqsim::FillSpec *s) { s->ids.clear(); }},
        {"unknown container", [](kqsim::FillSpec *s) { s->ids = {999}; }},
        {"changed above 1", [](kqsim::FillSpec *s) { s->changed = 1.5; }},
        {"negative extra", [](kqsim::FillSpec *s) { s->extra = -0.1; }},
        {"min above max", [](kqsim::FillSpec *s) { s->sizes.min_size = 5000, s->sizes.max_size = 4000; }},
        {"negative files", [](kqsim::FillSpec *s) { s->files = -1; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        kqsim::FillSpec spec = small_spec(1);
        // Each case starts from a fresh spec holding only container 101, so exactly one setting is
        // wrong.
        spec.ids = {101};
        c.change(&spec);
        EXPECT_EQ(-1, kqsim::fill_containers(host, spec));
        EXPECT_STRNE("", kqsim::last_error());
    }
    // Every rejection happens before any write, so the container's tree stays empty.
    EXPECT_TRUE(list_tree(kqsim::files_dir(host, 101)).empty());
}

}  // namespace
