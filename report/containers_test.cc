// The containers the configuration files name, by UUID.
#include "report/containers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "testing/test_util.h"

namespace {

// One directory covers the accepted names and keys, the rejected names and the files that are not
// regular.
TEST(ContainersTest, ReadsIdNameAndUuidOfEachFile) {
    kqtest::TempDir dir;
    const std::string d = dir.path();
    // The VE_ROOT line is ignored, and the quotes read as blanks, so the UUID is "u-1".
    kqtest::WriteFile(d + "/101.conf", "VE_ROOT=\"/kq/root/$VEID\"\nNAME=\"web\"\nUUID=\"u-1\"\n");
    // Empty values are skipped, so u-2 keeps its first UUID and its second NAME.
    kqtest::WriteFile(d + "/102.conf", "UUID=u-2\nNAME=\nNAME=db\nUUID=\n");
    kqtest::WriteFile(d + "/103.conf", "NAME=\"nouuid\"\n");
    kqtest::WriteFile(d + "/104.conf", "UUID=u-1\nNAME=\"clone\"\n");  // same UUID as 101
    // 99 is lower than 101 and 104, so u-1 ends up as 99 with the name "first".
    kqtest::WriteFile(d + "/99.conf", "UUID=u-1\nNAME=\"first\"\n");   // ... and as 99
    // The UUID is cut at "/"; the indented NAME and NAMES do not count, so u-5 has no name.
    kqtest::WriteFile(d + "/105.conf", "UUID=u-5/rest\n  NAME=indented\nNAMES=x\n");
    kqtest::WriteFile(d + "/0.conf", "UUID=u-0\n");
    kqtest::WriteFile(d + "/007.conf", "UUID=u-7\n");
    kqtest::WriteFile(d + "/ve-basic.conf-sample", "UUID=u-s\n");
    kqtest::WriteFile(d + "/12x.conf", "UUID=u-x\n");
    kqtest::WriteFile(d + "/99999999999.conf", "UUID=u-big\n");
    // The FIFO and the directory are refused by the regular-file check.
    ASSERT_EQ(mkfifo((d + "/106.conf").c_str(), 0644), 0);  // would block a reader
    ASSERT_EQ(mkdir((d + "/107.conf").c_str(), 0755), 0);

    std::map<std::string, ConfiguredContainer> found = read_configured_containers(d);
    std::string shown;
    for (const auto &[uuid, c] : found)
        shown += uuid + "=" + std::to_string(c.id) + ":" + c.name + " ";
    EXPECT_EQ(shown, "u-1=99:first u-2=102:db u-5=105: ");
    // A directory that cannot be opened yields an empty map.
    EXPECT_TRUE(read_configured_containers(d + "/missing").empty());
}

}  // namespace
