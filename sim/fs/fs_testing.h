// Shared pieces of the simulated file system's tests: a host with two
// mounted containers and checks of the entries the requests leave.
#ifndef KQ_SIM_FS_FS_TESTING_H_
#define KQ_SIM_FS_FS_TESTING_H_

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "platform/platform.h"
#include "sim/kqctl/testing_host.h"
#include "support/fd.h"

namespace kqsim::fs {

constexpr time_t kAtime = 1000000000, kMtime = 1100000000;
constexpr uid_t kUid = 1234;
constexpr gid_t kGid = 5678;

// Content of a file (not following a final link), or "<unreadable>".
std::string read_file(const std::string &path);
// Target of a symbolic link, or "<no link>".
std::string link_target(const std::string &path);
// Number of temporary entries the simulation left in `dir`.
int temporaries_in(const std::string &dir);
// Sets the fault attribute `fault` on `path`.
void set_fault(const std::string &path, const char *fault);

enum class Kind { kRegular, kShortcut, kSymlink };

// Expects `path` to be an entry of `kind` with `text` (content or target),
// the given owner and permission bits (not for a symlink) and mtime (not
// checked when negative).
void expect_entry(const std::string &path, Kind kind, const std::string &text, mode_t perm,
                  uid_t uid = kUid, gid_t gid = kGid, time_t mtime = kMtime);

// Two mounted containers: 101 (layout 0, no "VERSION": magic symlinks) and
// 102 (layout 4, fs/VERSION "005.004": shortcuts); an empty vc area.
class SimFsTest : public ::testing::Test {
 protected:
    // Also called by table-driven tests for a fresh host per case.
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root: containers are bind-mounted in a private mount namespace";
        }
        kqsim::test::enter_private_mount_namespace();
        host_.reset();  // a host made earlier goes first: it unsets KQSIM_HOST
        host_ = std::make_unique<kqsim::test::TestingHost>();
        host_->add_container(101, 0, "");
        host_->add_container(102, 4, "005.004");
        host_->mount(101, 0);
        host_->mount(102, 4);
        ASSERT_EQ(0, mkdir((host_->template_dir() + "/vc").c_str(), 0755));
    }

    std::string priv(int id) const { return host_->private_root(id, id == 102 ? 4 : 0); }
    std::string area(const std::string &reference) const { return host_->template_dir() + reference; }

    // A regular file `rel` of container `id` with the test's owner and times.
    std::string make_file(int id, const std::string &rel, const std::string &content,
                          mode_t mode = 0640) {
        std::string path = priv(id) + "/" + rel;
        host_->write(path, content);
        kqsim::test::set_attributes(path, kUid, kGid, mode, kAtime, kMtime);
        return path;
    }

    UniqueFd open_root(int id, const std::string &rel, int flags = O_RDONLY) {
        return UniqueFd(platform_open((host_->ve_root(id) + "/" + rel).c_str(), flags));
    }

    std::unique_ptr<kqsim::test::TestingHost> host_;
};

}  // namespace kqsim::fs

#endif  // KQ_SIM_FS_FS_TESTING_H_
