/*
 * Plans a run's file-system view as a flat list of operations, reading the real tree only through
 * listings, lstat, stat and readlink. plan_view first validates the graft paths, then a Planner
 * walks from the root. At each directory it mirrors the ordinary real entries in sorted order. It
 * then takes each special child by name: a graft becomes a bind of its source, and a directory on
 * the way to a graft becomes a tmpfs directory followed by its own plan. Each directory's op
 * therefore comes before the ops for its contents.
 */
#include "sim/host/view.h"

#include <errno.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "sim/host/util.h"

namespace kqsim {

namespace {

struct Planner {
    const std::string &list_root;
    const std::vector<Graft> &grafts;
    const std::string &source_prefix;
    const std::string &target_prefix;
    std::vector<ViewOp> *ops;

    // Maps a view path to the real one: root "" maps to list_root + "/", and "/etc" maps to
    // list_root + "/etc".
    std::string real(const std::string &rel) const { return list_root + (rel.empty() ? "/" : rel); }

    // Plans the directory `rel` ("" for the root, else "/a/b").
    int plan_dir(const std::string &rel) {
        // Children of `rel` that are grafts (index) or lie on the way to one (-1).
        std::map<std::string, int> special;
        for (size_t i = 0; i < grafts.size(); ++i) {
            const std::string &v = grafts[i].view_path;
            // With rel "/usr", graft "/usr/sbin/kqctl" leaves rest "sbin/kqctl", so "sbin" is
            // marked -1 (on the way), while "/usr/bin" would store its own index. Grafts outside
            // rel, such as "/kq", are skipped.
            if (v.compare(0, rel.size() + 1, rel + "/") != 0) continue;
            std::string rest = v.substr(rel.size() + 1);
            size_t slash = rest.find('/');
            if (slash == std::string::npos)
                special[rest] = static_cast<int>(i);
            else if (special.find(rest.substr(0, slash)) == special.end())
                special[rest.substr(0, slash)] = -1;
        }
        std::vector<std::string> names;
        // A missing real directory (ENOENT) just yields no mirrored entries, so directories that
        // exist only on the way to a graft need nothing on the real host.
        if (list_dir(real(rel), &names) != 0 && errno != ENOENT)
            return fail("cannot read %s: %s", real(rel).c_str(), strerror(errno));
        for (const std::string &name : names) {
            // Special children are left to the loop below, so the real entry of a grafted path is
            // never bound.
            if (special.count(name)) continue;
            std::string path = rel + "/" + name;
            struct stat st;
            if (lstat(real(path).c_str(), &st) != 0) continue;  // vanished meanwhile
            if (S_ISLNK(st.st_mode)) {
                char text[PATH_MAX];
                ssize_t n = readlink(real(path).c_str(), text, sizeof text - 1);
                if (n < 0) return fail("cannot read link %s: %s", real(path).c_str(), strerror(errno));
                ops->push_back({ViewOp::kSymlink, target_prefix + path, std::string(text, static_cast<size_t>(n)), 0});
            } else {
                // Everything that is not a symbolic link, devices and FIFOs included, is bound:
                // directories as kBindDir and the rest as kBindFile.
                ops->push_back({S_ISDIR(st.st_mode) ? ViewOp::kBindDir : ViewOp::kBindFile, target_prefix + path,
                                source_prefix + list_root + path, 0});
            }
        }
        for (const auto &[name, index] : special) {
            std::string path = rel + "/" + name;
            if (index >= 0) {
                const Graft &g = grafts[static_cast<size_t>(index)];
                ops->push_back({g.is_dir ? ViewOp::kBindDir : ViewOp::kBindFile, target_prefix + path,
                                source_prefix + g.source, 0});
                continue;
            }
            struct stat st;
            // Copies the real directory's permission bits when one exists, else 0755. For example,
            // a real /var/spool with mode 0750 gives mode 488 (decimal) in the plan.
            mode_t mode = stat(real(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? (st.st_mode & 07777) : 0755;
            ops->push_back({ViewOp::kDir, target_prefix + path, "", mode});
            if (plan_dir(path) != 0) return -1;
        }
        return 0;
    }
};

}  // namespace

int plan_view(const std::string &list_root, const std::vector<Graft> &grafts, const std::string &source_prefix,
              const std::string &target_prefix, std::vector<ViewOp> *ops) {
    for (const Graft &g : grafts) {
        if (g.view_path.size() < 2 || g.view_path[0] != '/' || g.view_path.back() == '/' ||
            g.view_path.find("//") != std::string::npos)
            return fail("bad graft path '%s'", g.view_path.c_str());
        // A graft inside another graft is refused. Appending "/" to the prefix keeps "/kq" from
        // matching "/kqx".
        for (const Graft &h : grafts)
            if (&g != &h && h.view_path.compare(0, g.view_path.size() + 1, g.view_path + "/") == 0)
                return fail("graft %s lies inside graft %s", h.view_path.c_str(), g.view_path.c_str());
    }
    ops->clear();
    Planner planner{list_root, grafts, source_prefix, target_prefix, ops};
    return planner.plan_dir("");
}

}  // namespace kqsim
