// A small simulated host in a temporary directory, for unit tests of the
// simulated platform: the host's configuration, containers, mount table
// and layout table.  Mounted containers get a real bind mount of their
// private root on VE_ROOT, so the test must run (as root) in a private
// mount namespace, where the mounts vanish with the process.
//
// Setup failures abort the test binary with a message: they mean the test
// cannot run at all.
#ifndef KQ_SIM_KQCTL_TESTING_HOST_H_
#define KQ_SIM_KQCTL_TESTING_HOST_H_

#include <sys/types.h>

#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace kqsim::test {

// Moves the process into a private mount namespace with private
// propagation; only the first call does anything.
void enter_private_mount_namespace();

class TestingHost {
 public:
    // Makes the host below a new directory /tmp/kqsim-test-XXXXXX, writes
    // its global configuration (TEMPLATE = dir()/kq/template) and sets
    // KQSIM_HOST to it.
    TestingHost();
    // Unmounts what it mounted, unsets KQSIM_HOST, removes the directory.
    ~TestingHost();
    TestingHost(const TestingHost &) = delete;
    TestingHost &operator=(const TestingHost &) = delete;

    const std::string &dir() const { return dir_; }
    std::string template_dir() const { return dir_ + "/kq/template"; }
    std::string ve_root(int id) const { return dir_ + "/kq/root/" + std::to_string(id); }
    std::string ve_private(int id) const { return dir_ + "/kq/private/" + std::to_string(id); }
    // The container's private root for `layout` (fs/root above layout 0).
    std::string private_root(int id, int layout) const;

    // Writes `path` with `content`, making missing parent directories.
    void write(const std::string &path, const std::string &content) const;
    void write_conf(int id, const std::string &text) const;

    // Adds container `id`: a configuration with VE_ROOT and VE_PRIVATE
    // (written with $VEID) plus `extra_conf`, the private root for
    // `layout`, VE_ROOT, and a "VERSION" link saying `version` (none when
    // empty) where the layout keeps it.
    void add_container(int id, int layout, const std::string &version,
                       const std::string &extra_conf = "");

    // Lists container `id` in the mount table and bind-mounts its private
    // root on VE_ROOT.
    void mount(int id, int layout);

    // Appends "PATH VERSION" to the layout table.
    void list_layout(const std::string &private_path, const std::string &version) const;

 private:
    kqtest::TempDir tmp_;
    std::string dir_;
    std::vector<std::string> mounted_;
};

// Sets owner, mode (not for a symlink) and times of `path` without
// following a final symlink.
void set_attributes(const std::string &path, uid_t uid, gid_t gid, mode_t mode, time_t atime,
                    time_t mtime);

}  // namespace kqsim::test

#endif  // KQ_SIM_KQCTL_TESTING_HOST_H_
