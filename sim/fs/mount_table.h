// The simulated backend's view of the host: which containers are mounted,
// where their roots and private areas lie, and the template directory.
//
// Functions return 0 on success and -1 with errno set on failure; without a
// simulated host (KQSIM_HOST unset) they fail with ENOSYS.
#ifndef KQ_SIM_FS_MOUNT_TABLE_H_
#define KQ_SIM_FS_MOUNT_TABLE_H_

#include <string>
#include <vector>

namespace kqsim::fs {

struct SimContainer {
    int id = 0;
    int root_fd = -1;          // O_PATH descriptor of `root` held by the mount-table cache
                               // (not owned by copies); -1 when it could not be opened
    std::string ve_root;       // VE_ROOT as configured
    std::string ve_root_real;  // its canonical path; empty when it does not resolve
    std::string ve_private;    // VE_PRIVATE as configured
    std::string root;          // the private root: where the container's files lie
    bool shortcuts = false;    // its "VERSION" link says "005.004": magic entries are shortcuts
};

// 0 when there is a simulated host, else -1 with errno ENOSYS.
int sim_need_host();

// The containers listed in the host's mount table whose configuration can
// be parsed and sets both VE_ROOT and VE_PRIVATE; others are left out.
// What is read of them stays valid while the mount table reads the same:
// the platform changes neither the configuration paths, the "VERSION"
// link nor the private root of a mounted container (whose descriptor is
// held from the reading on; VE_ROOT is not held, as that would keep its
// mount busy).  The table is read again only when a stat of it differs
// from the one taken when it was read last, or while that one was too
// recent to tell a later change by its times.
int sim_mounted_containers(std::vector<SimContainer> *containers);

// The same list, owned by the cache: valid until the next call of any of
// these functions.  Null with errno set on failure.
const std::vector<SimContainer> *sim_mounted_list();

// The mounted container with ID `id`; fails with ENOTTY when it is not
// mounted (any more).
int sim_mounted_container(int id, SimContainer *container);

// The host's template directory (read once per host).
int sim_template_dir(std::string *dir);

// The container whose VE_ROOT (as configured or canonical, compared after
// collapsing repeated slashes) is `path` or a leading part of it ending at
// a component boundary.  *rest receives the remainder without leading
// slashes ("" for the root itself).  Null when there is none.
const SimContainer *sim_container_of_path(const std::vector<SimContainer> &containers,
                                          const std::string &path, std::string *rest);

// Area file that a magic reference names: the template directory followed
// by the reference.  Fails with EINVAL for a text that does not begin with
// "////" or holds a ".." component (it would leave the template area), and
// with ENAMETOOLONG when the path would not fit 4096 bytes.
int sim_area_path(const std::string &template_dir, const std::string &reference,
                  std::string *path);

}  // namespace kqsim::fs

#endif  // KQ_SIM_FS_MOUNT_TABLE_H_
