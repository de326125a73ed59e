// The simulated host's configuration and platform state, as the simulated
// platform (libkqctl.so.1 and the simulated file system of sim/fs) reads them.
//
// The host is the directory named by the environment variable KQSIM_HOST
// (see docs/simulated-host.md).  Its configuration lies below
// $KQSIM_HOST/etc/sysconfig, the platform's own state below $KQSIM_HOST/sim;
// paths written inside configuration files are used as they stand.
//
// Every function returns 0 on success; on failure -1 with errno set and a
// one-line description in *error (when `error` is not null).
#ifndef KQ_SIM_KQCTL_HOST_STATE_H_
#define KQ_SIM_KQCTL_HOST_STATE_H_

#include <string>
#include <vector>

#include "sim/kqctl/conf_text.h"
#include "support/host_paths.h"

namespace kqsim::state {

// Fixed paths as the programs see them: support/host_paths.h.

// H from KQSIM_HOST.  Fails with ENOSYS when it is unset or empty.
int host_dir(std::string *host, std::string *error);

// Where the host keeps the fixed path `fixed` (H followed by `fixed`).
std::string host_path(const std::string &host, const std::string &fixed);

// TEMPLATE of the host's global configuration; "/kq/template" when the file
// or the key is missing.  Malformed lines of that file are ignored.
int read_template_dir(const std::string &host, std::string *dir, std::string *error);

// The container IDs listed in H/sim/mounts, in file order; lines that are
// not a decimal ID are ignored, a missing file lists none.
int read_mounted_ids(const std::string &host, std::vector<int> *ids, std::string *error);

// The IDs listed in a mount table's text, by the same rule.
std::vector<int> parse_mounted_ids(const std::string &text);

// Reads and parses the host's configuration of container `id` ($VEID = id).
// A missing file fails with ENOENT, a malformed one with EINVAL.
int read_container_conf(const std::string &host, int id, ConfValues *values, std::string *error);

// Layout version of the private area `private_path`: the value listed for
// that path (compared as written) in H/sim/layouts when present; otherwise
// -1 when the path does not exist; otherwise, when PRIVATE/fs is a
// directory, 4 if PRIVATE/fs/VERSION exists and 3 if not; otherwise 0.
// Returns the version (any integer when listed), or -1 with *error.
int layout_version(const std::string &host, const std::string &private_path, std::string *error);

// The directory that holds a container's files: VE_PRIVATE/fs/root when
// VE_PRIVATE/fs is a directory, else VE_PRIVATE/root.
std::string private_root(const std::string &ve_private);

// The directory that holds the "VERSION" link: VE_PRIVATE for layouts below
// 4, VE_PRIVATE/fs for 4 and above.
std::string version_link_dir(const std::string &ve_private, int layout);

// Parses a decimal container ID (optional sign, fits 32 bits, nothing else).
bool parse_id(const std::string &text, int *id);

}  // namespace kqsim::state

#endif  // KQ_SIM_KQCTL_HOST_STATE_H_
