/*
 * Tests the simulated libkqctl.so.1 through its C interface, each test building its own host with
 * TestingHost and checking both result codes and kqctl_get_last_error texts. The checks cover the
 * exported symbol set and soname, configuration paths, opening and parsing, the mounted bit, the
 * layout rule, and name lookup. The test without a host unsets KQSIM_HOST, so it expects every
 * entry point to fail with a text naming that variable.
 */
#include "platform/kqctl.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sim/kqctl/testing_host.h"
#include "testing/test_util.h"

namespace {

using kqsim::test::TestingHost;
using kqtest::CommandOutput;

std::string last_error() { return kqctl_get_last_error(); }

// readelf and nm inspect the built file, and the missing "kqsim" symbols show the internal
// namespace is not exported.
TEST(KqctlLibraryTest, HasItsSonameAndExportsOnlyItsFunctions) {
    std::string dynamic = CommandOutput(std::string("readelf -d ") + KQCTL_LIBRARY_FILE);
    EXPECT_NE(std::string::npos, dynamic.find("Library soname: [libkqctl.so.1]")) << dynamic;
    std::string symbols = CommandOutput(std::string("nm -D --defined-only ") + KQCTL_LIBRARY_FILE);
    EXPECT_NE(std::string::npos, symbols.find(" T kqctl_conf_parse")) << symbols;
    EXPECT_EQ(std::string::npos, symbols.find("kqsim")) << symbols;

    // RTLD_NOLOAD only returns a handle if the library is already loaded, so this checks that the
    // test process's own calls go to that file.
    void *lib = dlopen("libkqctl.so.1", RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(nullptr, lib) << dlerror();
    EXPECT_EQ(reinterpret_cast<void *>(&kqctl_get_last_error), dlsym(lib, "kqctl_get_last_error"));
    dlclose(lib);
}

TEST(KqctlLibraryTest, ConfigurationPath) {
    char buffer[4096];
    ASSERT_EQ(0, kqctl_get_env_conf_path(101, buffer, sizeof buffer));
    EXPECT_STREQ("/etc/sysconfig/kq-scripts/101.conf", buffer);
    char small[20];
    // The expected path is 34 characters plus a NUL, so 20 bytes is too small.
    EXPECT_NE(0, kqctl_get_env_conf_path(101, small, sizeof small));
    EXPECT_NE(std::string::npos, last_error().find("too small"));
}

struct ParseCase {
    const char *text;
    bool parses;
    const char *ve_root;  // null: absent
    const char *ve_private;
};

TEST(KqctlLibraryTest, OpensAndParsesConfigurations) {
    // Expected outcomes, where a null pointer means the key must stay absent from the handle.
    const ParseCase cases[] = {
        {"VE_ROOT=\"/kq/root/$VEID\"\nVE_PRIVATE=\"/kq/private/$VEID\"\n", true, "/kq/root/101",
         "/kq/private/101"},
        {"VE_PRIVATE='/p/$VEID'\nOSTEMPLATE=\"centos\"\n", true, nullptr, "/p/$VEID"},
        {"# nothing set\nNAME=web\n", true, nullptr, nullptr},
        {"VE_ROOT=/r/${VEID}/x\n", true, "/r/101/x", nullptr},
        {"VE_ROOT=\"/r\"\nVE_PRIVATE=\"/p\n", false, nullptr, nullptr},
        {"VE_ROOT /r\n", false, nullptr, nullptr},
    };
    TestingHost host;
    for (const ParseCase &c : cases) {
        SCOPED_TRACE(c.text);
        host.write_conf(101, c.text);
        // The fixed path is redirected into the testing host because it starts with
        // /etc/sysconfig/.
        kqctl_conf_handle *h = kqctl_conf_open("/etc/sysconfig/kq-scripts/101.conf", 0);
        ASSERT_NE(nullptr, h) << last_error();
        int rc = kqctl_conf_parse(101, h);
        if (!c.parses) {
            EXPECT_NE(0, rc);
            // The last error begins with the path given to kqctl_conf_open followed by the line
            // number.
            EXPECT_NE(std::string::npos, last_error().find("101.conf:")) << last_error();
        } else {
            ASSERT_EQ(0, rc) << last_error();
            if (c.ve_root == nullptr) {
                EXPECT_EQ(nullptr, h->ve_root);
            } else {
                ASSERT_NE(nullptr, h->ve_root);
                EXPECT_STREQ(c.ve_root, h->ve_root);
            }
            if (c.ve_private == nullptr) {
                EXPECT_EQ(nullptr, h->ve_private);
            } else {
                ASSERT_NE(nullptr, h->ve_private);
                EXPECT_STREQ(c.ve_private, h->ve_private);
            }
        }
        kqctl_conf_close(h);
    }
}

TEST(KqctlLibraryTest, OpenReadsOtherPathsAsTheyStand) {
    TestingHost host;
    std::string path = host.dir() + "/elsewhere.conf";
    host.write(path, "VE_ROOT=\"/r/$VEID\"\n");
    kqctl_conf_handle *h = kqctl_conf_open(path.c_str(), 0);
    ASSERT_NE(nullptr, h) << last_error();
    // $VEID is bound at parse time, so envid 7 is substituted even though no file is named 7.
    ASSERT_EQ(0, kqctl_conf_parse(7, h));
    EXPECT_STREQ("/r/7", h->ve_root);
    kqctl_conf_close(h);

    // A missing file under /etc/sysconfig fails at open, before any parse.
    EXPECT_EQ(nullptr, kqctl_conf_open("/etc/sysconfig/kq-scripts/555.conf", 0));
    EXPECT_NE(std::string::npos, last_error().find("555.conf")) << last_error();
    EXPECT_NE(0, kqctl_conf_parse(101, nullptr));
}

TEST(KqctlLibraryTest, StatusHasTheMountedBitOfTheMountTable) {
    TestingHost host;
    host.add_container(101, 0, "");
    host.add_container(102, 0, "");
    // "junk" is ignored by parse_mounted_ids, so only 102 is mounted.
    host.write(host.dir() + "/sim/mounts", "junk\n102\n");
    struct Case {
        int id;
        int rc;
        int mask;
    } cases[] = {{101, 0, 0}, {102, 0, KQCTL_ENV_STATUS_MOUNTED}, {103, 4, -1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        unsigned char status[255];
        // The 0xff fill shows that the call clears the buffer; otherwise the mask for 101 would
        // not read as 0.
        memset(status, 0xff, sizeof status);
        ASSERT_EQ(c.rc, kqctl_get_env_status(c.id, status, sizeof status));
        if (c.rc != 0) {
            EXPECT_NE(std::string::npos, last_error().find("103")) << last_error();
            continue;
        }
        int mask;
        memcpy(&mask, status, sizeof mask);
        EXPECT_EQ(c.mask, mask);
    }
    int word;
    // Two bytes are smaller than kqctl_env_status, so the call is an argument error.
    EXPECT_NE(0, kqctl_get_env_status(102, &word, 2));
}

TEST(KqctlLibraryTest, LayoutVersionRule) {
    TestingHost host;
    std::string listed = host.dir() + "/listed", big = host.dir() + "/big";
    std::string plain = host.dir() + "/plain", fs3 = host.dir() + "/fs3", fs4 = host.dir() + "/fs4";
    host.write(plain + "/root/f", "x");
    host.write(fs3 + "/fs/root/f", "x");
    host.write(fs4 + "/fs/root/f", "x");
    // The link target need not exist; the rule only asks whether VERSION is present.
    ASSERT_EQ(0, symlink("005.004", (fs4 + "/fs/VERSION").c_str()));
    host.list_layout(listed, "-3");  // listed paths need not exist
    host.list_layout(big, "5");
    host.list_layout(big, "7");  // the later line wins
    // A listed version takes precedence over what fs4 holds on disk.
    host.list_layout(fs4, "2");
    struct Case {
        std::string path;
        int version;
    } cases[] = {{listed, -3}, {big, 7},   {fs4, 2},  {fs4 + "/", 4}, {plain, 0},
                 {fs3, 3},     {host.dir() + "/missing", -1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(c.version, kqctl_env_layout_version(c.path.c_str()));
    }
}

TEST(KqctlLibraryTest, NamesToIds) {
    TestingHost host;
    host.add_container(101, 0, "", "NAME=\"web\"\n");
    // NAME parses to we"b $1, the same name that kqctl_convertstr escapes below.
    host.add_container(102, 0, "", "NAME=\"we\\\"b \\$1\"\n");
    host.add_container(103, 0, "", "NAME=twin\n");
    host.add_container(104, 0, "", "NAME=twin\n");
    // 105 is malformed and is skipped during lookup, so "broken" reports not found.
    host.write_conf(105, "NAME=\"broken\n");

    char out[64];
    ASSERT_EQ(0, kqctl_convertstr("we\"b $1", out, sizeof out));
    EXPECT_STREQ("we\\\"b \\$1", out);
    int id = 0;
    ASSERT_EQ(0, kqctl_get_envid_by_name(out, &id)) << last_error();
    EXPECT_EQ(102, id);
    ASSERT_EQ(0, kqctl_convertstr("web", out, sizeof out));
    ASSERT_EQ(0, kqctl_get_envid_by_name(out, &id)) << last_error();
    EXPECT_EQ(101, id);

    // Each failure must leave id untouched and name the wanted name in its message: ambiguous,
    // absent and unparsable.
    for (const char *name : {"twin", "nobody", "broken"}) {
        SCOPED_TRACE(name);
        id = 0;
        EXPECT_NE(0, kqctl_get_envid_by_name(name, &id));
        EXPECT_EQ(0, id);
        EXPECT_NE(std::string::npos, last_error().find(name)) << last_error();
    }
    char small[4];
    EXPECT_NE(0, kqctl_convertstr("a$b", small, sizeof small));  // needs 5 bytes
    // "a$" escapes to a\$, 3 characters plus NUL, which exactly fits 4 bytes.
    EXPECT_EQ(0, kqctl_convertstr("a$", small, sizeof small));
}

TEST(KqctlLibraryTest, FailsClearlyWithoutAHost) {
    unsetenv("KQSIM_HOST");
    EXPECT_EQ(nullptr, kqctl_conf_open("/etc/sysconfig/kq-scripts/101.conf", 0));
    EXPECT_NE(std::string::npos, last_error().find("KQSIM_HOST")) << last_error();
    int word = 0, id = 0;
    EXPECT_NE(0, kqctl_get_env_status(101, &word, sizeof word));
    EXPECT_NE(0, kqctl_get_envid_by_name("web", &id));
    // Layout version returns -1 rather than a code when no host is set.
    EXPECT_EQ(-1, kqctl_env_layout_version("/tmp"));
    EXPECT_NE(std::string::npos, last_error().find("KQSIM_HOST")) << last_error();
}

}  // namespace
