// The plan of a run's file-system view.
#include "sim/host/view.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sim/host/host.h"
#include "sim/host/test_util.h"

namespace {

using kqsim::Graft;
using kqsim::ViewOp;
using kqtest::TempDir;

// Renders an op as kind, target, then "<- source" when present. The mode is printed in decimal
// only for kDir, so 0755 shows as 493 and 0750 as 488.
std::string show(const ViewOp &op) {
    const char *kinds[] = {"dir", "bind-dir", "bind-file", "symlink"};
    std::string s = std::string(kinds[op.kind]) + " " + op.target;
    if (!op.source.empty()) s += " <- " + op.source;
    if (op.kind == ViewOp::kDir) s.append(" ").append(std::to_string(op.mode));
    return s;
}

TEST(PlanView, MirrorsTheRealTreeAndGraftsWithoutTouchingIt) {
    TempDir tmp;
    const std::string r = tmp.path();
    // The real tree lacks /etc/sysconfig, /kq and /var/spool/corvanta, so their grafts must be
    // planned without mount points on the real side.
    for (const char *d : {"/etc", "/etc/ssl", "/usr", "/usr/bin", "/usr/sbin", "/var", "/var/spool", "/tmp"})
        ASSERT_EQ(0, mkdir((r + d).c_str(), 0755));
    ASSERT_EQ(0, chmod((r + "/var/spool").c_str(), 0750));
    for (const char *f : {"/etc/hosts", "/usr/sbin/ls", "/usr/sbin/kqctl", "/vmlinuz"})
        ASSERT_EQ(0, kqsim::write_file(r + f, "x"));
    ASSERT_EQ(0, symlink("../mail", (r + "/var/spool/mail").c_str()));
    ASSERT_EQ(0, symlink("usr/bin", (r + "/bin").c_str()));

    std::vector<Graft> grafts = {
        {"/etc/sysconfig", "/H/etc/sysconfig", true},
        {"/kq", "/H/kq", true},
        {"/var/spool/corvanta", "/H/var/spool/corvanta", true},
        {"/usr/sbin/kqctl", "/B/kqctl", false},
        {"/usr/sbin/kqquota", "/B/kqquota", false},
    };
    std::vector<ViewOp> ops;
    ASSERT_EQ(0, kqsim::plan_view(r, grafts, "/old", "/new", &ops)) << kqsim::last_error();
    std::vector<std::string> got;
    for (const ViewOp &op : ops) got.push_back(show(op));
    // At each level the ordinary entries come first in name order, then the special ones. That is
    // why /etc follows /vmlinuz, and why each dir op is followed by its contents. The real
    // /usr/sbin/kqctl is not bound, because its graft replaces it.
    const std::vector<std::string> want = {
        "symlink /new/bin <- usr/bin",
        "bind-dir /new/tmp <- /old" + r + "/tmp",
        "bind-file /new/vmlinuz <- /old" + r + "/vmlinuz",
        "dir /new/etc 493",
        "bind-file /new/etc/hosts <- /old" + r + "/etc/hosts",
        "bind-dir /new/etc/ssl <- /old" + r + "/etc/ssl",
        "bind-dir /new/etc/sysconfig <- /old/H/etc/sysconfig",
        "bind-dir /new/kq <- /old/H/kq",
        "dir /new/usr 493",
        "bind-dir /new/usr/bin <- /old" + r + "/usr/bin",
        "dir /new/usr/sbin 493",
        "bind-file /new/usr/sbin/ls <- /old" + r + "/usr/sbin/ls",
        "bind-file /new/usr/sbin/kqctl <- /old/B/kqctl",
        "bind-file /new/usr/sbin/kqquota <- /old/B/kqquota",
        "dir /new/var 493",
        "dir /new/var/spool 488",
        "symlink /new/var/spool/mail <- ../mail",
        "bind-dir /new/var/spool/corvanta <- /old/H/var/spool/corvanta",
    };
    EXPECT_EQ(want, got);
    // Planning only reads the real tree, so the grafted paths still do not exist there afterwards.
    EXPECT_FALSE(kqsim::exists_nofollow(r + "/etc/sysconfig"));
    EXPECT_FALSE(kqsim::exists_nofollow(r + "/kq"));
}

TEST(PlanView, RefusesBadGrafts) {
    std::vector<ViewOp> ops;
    // The cases cover a root path, a relative path, a trailing slash and a nested graft; the trace
    // names the last graft of each case.
    for (const std::vector<Graft> &grafts : std::vector<std::vector<Graft>>{
             {{"/", "/x", true}},
             {{"kq", "/x", true}},
             {{"/kq/", "/x", true}},
             {{"/kq", "/x", true}, {"/kq/root", "/y", true}},
         }) {
        SCOPED_TRACE(grafts.back().view_path);
        EXPECT_EQ(-1, kqsim::plan_view("", grafts, "/old", "/new", &ops));
    }
}

}  // namespace
