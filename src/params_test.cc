/*
 * Tests the configuration parameter functions against a file 101.conf in a temporary directory,
 * reached through param_conf_dir. Each test writes the file with Conf(), calls the functions under
 * test and compares the file text or the value returned. Fatal paths are checked with EXPECT_EXIT
 * on exit status 1 and the message printed.
 */
#include "src/params.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "src/diag.h"
#include "testing/test_util.h"

namespace {

using kqtest::ReadFile;
using kqtest::TempDir;

class ParamsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        debug_init(0, nullptr, nullptr);
        conf_dir_ = dir_ / "kq-scripts";
        std::filesystem::create_directories(conf_dir_);
        // param_conf_dir holds a pointer into conf_dir_, so the fixture must outlive every call;
        // TearDown() puts the default back for later tests.
        param_conf_dir = conf_dir_.c_str();
        conf_ = conf_dir_ + "/101.conf";
    }
    void TearDown() override { param_conf_dir = "/etc/sysconfig/kq-scripts"; }

    void Conf(const std::string &text) { std::ofstream(conf_) << text; }
    std::string Read(const char *name) {
        char *value = read_parameter(101, name);
        std::string out = value != nullptr ? value : "<none>";
        free(value);
        return out;
    }

    TempDir dir_;
    std::string conf_dir_;
    std::string conf_;
};

TEST_F(ParamsTest, ReadParameter) {
    Conf(
        "VE_ROOT=\"/kq/root/$VEID\"\n"
        "VE_ROOTS=\"/longer/name\"\n"
        "OSTEMPLATE=\"centos-5\"\n"
        "EMPTY=\"\"\n"
        "  VE_PRIVATE=\"indented\"\n");
    // A plain prefix comparison: the longer name matches too, and the last
    // matching line wins with the first token after the name.
    EXPECT_EQ("S", Read("VE_ROOT"));
    EXPECT_EQ("centos-5", Read("OSTEMPLATE"));
    EXPECT_EQ("", Read("EMPTY"));
    EXPECT_EQ("<none>", Read("VE_PRIVATE"));
    EXPECT_EQ("<none>", Read("UUID"));
    // No 102.conf exists, so lstat() in resolve_links() fails and the process ends.
    EXPECT_EXIT(read_parameter(102, "X"), ::testing::ExitedWithCode(1),
                "Error: Can't stat '.*/102.conf'");
}

TEST_F(ParamsTest, ResolveLinks) {
    Conf("X=\"1\"\n");
    // A relative target counts from the link's own directory.
    std::filesystem::create_directories(dir_ / "links");
    ASSERT_EQ(0, symlink("../kq-scripts/101.conf", (dir_ / "links/step").c_str()));
    // The chain runs start to links/step to ../kq-scripts/101.conf; the second target counts from
    // inside links, giving 2 links and a path that keeps "links/..".
    ASSERT_EQ(0, symlink("links/step", (dir_ / "start").c_str()));
    char path[4096];
    snprintf(path, sizeof path, "%s", (dir_ / "start").c_str());
    EXPECT_EQ(2, resolve_links(path, sizeof path));
    EXPECT_EQ(dir_ / "links/../kq-scripts/101.conf", std::string(path));
    EXPECT_EQ("X=\"1\"\n", ReadFile(path));
    // A result that does not fit is not cut.
    std::string start = dir_ / "start";
    char tiny[64];
    snprintf(tiny, sizeof tiny, "%s", start.c_str());
    // The buffer holds start exactly, but the resolved path is longer, so the call returns -1 and
    // start stays in place.
    EXPECT_EQ(-1, resolve_links(tiny, start.size() + 1));
    EXPECT_EQ(start, std::string(tiny));
    // A loop gives up after 100 links.
    ASSERT_EQ(0, symlink("loop2", (dir_ / "loop1").c_str()));
    ASSERT_EQ(0, symlink("loop1", (dir_ / "loop2").c_str()));
    snprintf(path, sizeof path, "%s", (dir_ / "loop1").c_str());
    // loop1 and loop2 name each other, so no chain ever ends at a file.
    EXPECT_EQ(-1, resolve_links(path, sizeof path));
}

TEST_F(ParamsTest, SetParameter) {
    Conf("A=\"1\"\nB=\"old\"\nBB=\"other\"\nC=\"x\"");  // no line feed at the end
    struct stat before, after;
    ASSERT_EQ(0, stat(conf_.c_str(), &before));
    // Comparing inodes checks that the file was not replaced, as an in-place sed edit would
    // replace it.
    EXPECT_EQ(0, set_parameter(101, "A", "1"));  // equal: the file is left alone
    ASSERT_EQ(0, stat(conf_.c_str(), &after));
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ("A=\"1\"\nB=\"old\"\nBB=\"other\"\nC=\"x\"", ReadFile(conf_));

    EXPECT_EQ(0, set_parameter(101, "NEW", "v a l"));
    // The append first adds the line feed missing after C="x"; the sed rewrite needs "B=" at line
    // start, so BB stays unchanged.
    EXPECT_EQ(0, set_parameter(101, "B", "new"));
    EXPECT_EQ("A=\"1\"\nB=\"new\"\nBB=\"other\"\nC=\"x\"\nNEW=\"v a l\"\n", ReadFile(conf_));
    // Texts the shell command can't carry are refused.
    EXPECT_EXIT(replace_parameter(101, "B", "it's"), ::testing::ExitedWithCode(1),
                "Error: Warning: Some error occur during correction config .*101.conf");
}

TEST_F(ParamsTest, AddParameterWord) {
    Conf("T=\"base  \"\n");
    // The two trailing blanks are dropped before " extra" is added.
    EXPECT_EQ(0, add_parameter_word(101, "T", "extra"));
    EXPECT_EQ("T=\"base extra\"\n", ReadFile(conf_));
    EXPECT_EQ(0, add_parameter_word(101, "T", "ext"));  // contained: nothing to do
    EXPECT_EQ("T=\"base extra\"\n", ReadFile(conf_));
    // U has no value yet, so it is appended as a new line.
    EXPECT_EQ(0, add_parameter_word(101, "U", "first"));
    EXPECT_EQ("T=\"base extra\"\nU=\"first\"\n", ReadFile(conf_));
}

TEST_F(ParamsTest, PrivateAreaOf) {
    Conf("VE_PRIVATE=\"/kq/private/$VEID/$VEID\"\n");
    char *area = private_area_of(101);
    // Only the first $VEID is replaced; the second stays as written.
    EXPECT_STREQ("/kq/private/101/$VEID", area);
    free(area);
    Conf("VE_ROOT=\"/kq/root\"\n");
    EXPECT_EXIT(private_area_of(101), ::testing::ExitedWithCode(1),
                "Error: Can't read from .*101.conf config for CT 101.");
}

}  // namespace
