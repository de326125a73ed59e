// The file-system view of a run inside a simulated host (internal).
//
// The view is a fresh tmpfs root that mirrors the real root entry by
// entry (directories and files bound, symbolic links copied), except along
// the paths of the grafts: every directory on the way to a graft is a
// directory of the tmpfs mirroring the real one's entries, and the graft
// itself is a bind mount of its source.  So a graft whose path does not
// exist on the real host needs no mount point there.
#ifndef KQ_SIM_HOST_VIEW_H_
#define KQ_SIM_HOST_VIEW_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace kqsim {

struct Graft {
    std::string view_path;  // absolute path in the view, e.g. "/etc/sysconfig"
    std::string source;     // real path bound there
    bool is_dir;
};

struct ViewOp {
    enum Kind { kDir, kBindDir, kBindFile, kSymlink };
    Kind kind;
    std::string target;  // target_prefix + view path
    std::string source;  // bind: source_prefix + real path; symlink: link text
    mode_t mode;         // kDir: permission bits
};

// Lists, in execution order, the operations that build the view below
// `target_prefix`, reading the real tree at `list_root` ("" for "/") and
// naming bind sources with `source_prefix` in front of their real paths.
// Fails when a graft path is not absolute or is "/", or a directory on the
// way to a graft cannot be read.
int plan_view(const std::string &list_root, const std::vector<Graft> &grafts, const std::string &source_prefix,
              const std::string &target_prefix, std::vector<ViewOp> *ops);

}  // namespace kqsim

#endif  // KQ_SIM_HOST_VIEW_H_
