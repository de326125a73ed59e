// Running a command inside a simulated host.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include "sim/host/conf.h"
#include "sim/host/host.h"
#include "sim/host/util.h"
#include "sim/host/view.h"
#include "support/fd.h"

// Copied from in prepare, and replaced in the child just before execvp.
extern char **environ;

namespace kqsim {

namespace {

const char *const kCommands[] = {"kqctl", "kqquota", "kqfsutil"};

// One bind made inside the finished view, from a mounted container's VE_PRIVATE/root onto its
// VE_ROOT.
struct BindPair {
    std::string source, target;
};

// Everything the child needs, prepared before fork so that the child only
// makes system calls.
struct Plan {
    // Steps from plan_view that build the view under /newroot, reaching their sources through
    // /oldroot.
    std::vector<ViewOp> ops;
    std::vector<BindPair> container_mounts;
    std::string cwd;
    // The stores own the strings, and argv and envp hold pointers into them. Those pointers are
    // taken only after the stores stop changing, so no reallocation can move them.
    std::vector<std::string> argv_store, env_store;
    std::vector<char *> argv, envp;
    // Points into the last env_store string, which reserves 24 zeros after "KQSIM_MNTNS=". The
    // child writes a 64-bit inode number (at most 20 digits) there in place, without allocating.
    char *ns_entry = nullptr;  // the "KQSIM_MNTNS=" entry, filled in the child
    // The string's length plus its terminator: the most the child's snprintf may write.
    size_t ns_size = 0;
};

[[noreturn]] void child_fail(int report_fd, int status, const char *what, const char *path) {
    char buf[8192];
    // The message names the step, the path and errno's text. It goes down the report pipe, where
    // the parent turns it into last_error(), and status becomes the child's exit status.
    int n = snprintf(buf, sizeof buf, "%s %s: %s", what, path, strerror(errno));
    if (n > 0) {
        // A message longer than the buffer is cut to 8191 bytes.
        ssize_t ignored = write(report_fd, buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
        (void)ignored;
    }
    _exit(status);
}

// Builds the view and enters it.  Runs in the child; returns only on success.
void enter_view(const Plan &plan, int report_fd) {
    // A mount namespace of the child's own keeps every mount made below out of the real host.
    if (unshare(CLONE_NEWNS) != 0) child_fail(report_fd, 125, "cannot make a mount namespace", "");
    struct stat ns;
    if (stat("/proc/self/ns/mnt", &ns) != 0) child_fail(report_fd, 125, "cannot examine", "/proc/self/ns/mnt");
    // Writes the new namespace's inode number into the reserved KQSIM_MNTNS entry of the command's
    // environment.
    snprintf(plan.ns_entry, plan.ns_size, "KQSIM_MNTNS=%llu", static_cast<unsigned long long>(ns.st_ino));
    // Without making all mounts private, mounts made here could propagate back through shared
    // mounts to the real host.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) child_fail(report_fd, 125, "cannot make mounts private", "/");
    // Staging: a tmpfs that becomes the root for the time of building, so
    // that the new root needs no mount point on the real file systems.
    if (mount("kqsim", "/tmp", "tmpfs", 0, "mode=0755") != 0) child_fail(report_fd, 125, "cannot mount staging tmpfs on", "/tmp");
    // The staging tmpfs on /tmp is now the working directory; newroot and oldroot are made inside
    // it.
    if (chdir("/tmp") != 0 || mkdir("newroot", 0755) != 0 || mkdir("oldroot", 0755) != 0)
        child_fail(report_fd, 125, "cannot prepare", "staging");
    // pivot_root makes the staging tmpfs the root and moves the real root to /oldroot, where the
    // plan's sources are found.
    if (syscall(SYS_pivot_root, ".", "oldroot") != 0) child_fail(report_fd, 125, "cannot pivot to", "staging");
    if (chdir("/") != 0) child_fail(report_fd, 125, "cannot change to", "/");
    // The view is built on its own tmpfs so that it can be remounted read-only as a whole.
    if (mount("kqsim", "/newroot", "tmpfs", 0, "mode=0755") != 0) child_fail(report_fd, 125, "cannot mount tmpfs on", "/newroot");
    for (const ViewOp &op : plan.ops) {
        const char *t = op.target.c_str();
        switch (op.kind) {
            case ViewOp::kDir:
                // mkdir is subject to the umask, so the exact mode from the plan is set afterwards
                // with chmod.
                if (mkdir(t, 0700) != 0 || chmod(t, op.mode) != 0) child_fail(report_fd, 125, "cannot create", t);
                break;
            case ViewOp::kSymlink:
                if (symlink(op.source.c_str(), t) != 0) child_fail(report_fd, 125, "cannot link", t);
                break;
            case ViewOp::kBindDir:
            case ViewOp::kBindFile: {
                // A bind needs an existing target of the same kind: a directory for a directory,
                // or a new empty file for a file.
                int made = op.kind == ViewOp::kBindDir ? mkdir(t, 0755) : close(open(t, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
                if (made != 0) child_fail(report_fd, 125, "cannot create mount point", t);
                // MS_REC carries along any mounts below the source.
                if (mount(op.source.c_str(), t, nullptr, MS_BIND | MS_REC, nullptr) != 0)
                    child_fail(report_fd, 125, "cannot bind", op.source.c_str());
                break;
            }
        }
    }
    // Only the tmpfs holding the view becomes read-only; the bind mounts in it keep their own
    // flags.
    if (mount(nullptr, "/newroot", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
        child_fail(report_fd, 125, "cannot make read-only", "/newroot");
    // pivot_root(".", ".") stacks the staging root beneath the view at the same place. The lazy
    // unmount then detaches the staging tmpfs together with /oldroot, leaving the view as the only
    // tree.
    if (chdir("/newroot") != 0 || syscall(SYS_pivot_root, ".", ".") != 0 || umount2(".", MNT_DETACH) != 0 ||
        chdir("/") != 0)
        child_fail(report_fd, 125, "cannot pivot to", "the view");
    // These binds use paths inside the view, after the pivot, so the targets must exist there. A
    // removed VE_ROOT fails the run with 125.
    for (const BindPair &m : plan.container_mounts)
        if (mount(m.source.c_str(), m.target.c_str(), nullptr, MS_BIND, nullptr) != 0)
            child_fail(report_fd, 125, "cannot re-create the container mount on", m.target.c_str());
    // The caller's working directory may not exist in the view, in which case the command starts
    // at /.
    if (chdir(plan.cwd.c_str()) != 0 && chdir("/") != 0) child_fail(report_fd, 125, "cannot change to", "/");
}

int prepare(const Host &host, const std::vector<std::string> &argv, const RunOptions &options, Plan *plan) {
    if (argv.empty()) return fail("no command to run");
    // An explicit commands_dir is used as given; only an empty one triggers the search.
    std::string cmds = options.commands_dir.empty() ? find_commands_dir() : options.commands_dir;
    if (cmds.empty()) return fail("the stand-in commands are not found (set KQSIM_COMMANDS or KQ_BUILD_DIR)");
    std::vector<Graft> grafts = {
        {"/etc/sysconfig", host.dir + "/etc/sysconfig", true},
        {"/kq", host.dir + "/kq", true},
        {"/var/spool/corvanta", host.dir + "/var/spool/corvanta", true},
    };
    // All three host directories must exist, since the view grafts them at fixed paths.
    for (const Graft &g : grafts)
        if (!is_dir(g.source)) return fail("%s is missing", g.source.c_str());
    for (const char *c : kCommands) {
        std::string path = cmds + "/" + c;
        if (access(path.c_str(), X_OK) != 0) return fail("stand-in %s: %s", path.c_str(), strerror(errno));
        grafts.push_back({std::string("/usr/sbin/") + c, path, false});
    }
    if (plan_view("", grafts, "/oldroot", "/newroot", &plan->ops) != 0) return -1;
    // Each mounted container's conf must supply VE_PRIVATE and VE_ROOT for its bind.
    for (int id : mounted_containers(host)) {
        std::map<std::string, std::string> values;
        if (conf_read(conf_path(host, id), id, &values) != 0) return -1;
        if (!values.count("VE_PRIVATE") || !values.count("VE_ROOT"))
            return fail("mounted container %d has no VE_PRIVATE or VE_ROOT", id);
        plan->container_mounts.push_back({values["VE_PRIVATE"] + "/root", values["VE_ROOT"]});
    }
    if (!options.cwd.empty()) {
        plan->cwd = options.cwd;
    } else {
        char cwd[PATH_MAX];
        // If getcwd fails, "/" is used.
        plan->cwd = getcwd(cwd, sizeof cwd) ? cwd : "/";
    }
    std::string sim_bin = options.sim_bin;
    if (sim_bin.empty() && getenv("KQ_SIM_BIN")) sim_bin = getenv("KQ_SIM_BIN");
    std::map<std::string, std::string> env;
    for (char **e = environ; *e; ++e) {
        const char *eq = strchr(*e, '=');
        // Entries without '=' are dropped.
        if (eq) env[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
    }
    env["KQSIM_HOST"] = host.dir;
    // Removes any inherited value, so the only KQSIM_MNTNS is the reserved entry appended last.
    env.erase("KQSIM_MNTNS");
    std::string path = env.count("PATH") ? env["PATH"] : "/usr/sbin:/usr/bin:/sbin:/bin";
    // sim_bin, when known, is searched before the inherited PATH, or before the default used when
    // PATH is unset.
    env["PATH"] = sim_bin.empty() ? path : sim_bin + ":" + path;
    for (const std::string &e : options.env) {
        size_t eq = e.find('=');
        // An entry needs a name before '=': "X=1" is accepted, while "X" and "=1" are refused.
        // Accepted entries override the inherited environment.
        if (eq == std::string::npos || eq == 0) return fail("bad environment entry '%s'", e.c_str());
        env[e.substr(0, eq)] = e.substr(eq + 1);
    }
    // The map is sorted, so the command receives its environment ordered by name, apart from the
    // entry added next.
    for (const auto &[k, v] : env) plan->env_store.push_back(k + "=" + v);
    plan->argv_store = argv;
    for (std::string &s : plan->argv_store) plan->argv.push_back(s.data());
    plan->argv.push_back(nullptr);
    // Appended last so that back() below points at it. The zeros only reserve room and are
    // overwritten in the child.
    plan->env_store.push_back("KQSIM_MNTNS=" + std::string(24, '0'));
    for (std::string &s : plan->env_store) plan->envp.push_back(s.data());
    plan->envp.push_back(nullptr);
    plan->ns_entry = plan->env_store.back().data();
    plan->ns_size = plan->env_store.back().size() + 1;
    return 0;
}

// Uses pread from offset 0 because the child's writes left the memfd's shared file offset at the
// end, where a plain read would see nothing.
int read_all_from_start(int fd, std::string *out) {
    out->clear();
    char buf[65536];
    off_t off = 0;
    for (;;) {
        ssize_t n = pread(fd, buf, sizeof buf, off);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) return 0;
        out->append(buf, static_cast<size_t>(n));
        off += n;
    }
}

}  // namespace

std::string find_commands_dir() {
    std::vector<std::string> candidates;
    if (const char *d = getenv("KQSIM_COMMANDS")) candidates.push_back(d);
    if (const char *b = getenv("KQ_BUILD_DIR")) candidates.push_back(std::string(b) + "/sim-commands");
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
        std::string dir(exe, static_cast<size_t>(n));
        dir = dir.substr(0, dir.find_last_of('/'));
        candidates.push_back(dir + "/../sim-commands");
    }
    // The first candidate holding an executable kqctl wins, tried in order: KQSIM_COMMANDS,
    // KQ_BUILD_DIR/sim-commands, then sim-commands beside the binary's directory. An empty result
    // means none qualified.
    for (const std::string &c : candidates)
        if (access((c + "/kqctl").c_str(), X_OK) == 0) return c;
    return "";
}

int run_in_host(const Host &host, const std::vector<std::string> &argv, const RunOptions &options, RunResult *result) {
    Plan plan;
    if (prepare(host, argv, options, &plan) != 0) return -1;
    int pipefd[2];
    // O_CLOEXEC makes a successful execvp close the child's write end, so the parent sees end of
    // file with an empty report. A failing child writes its message first.
    if (pipe2(pipefd, O_CLOEXEC) != 0) return fail("pipe: %s", strerror(errno));
    UniqueFd report_read(pipefd[0]), report_write(pipefd[1]);
    UniqueFd in, out, err;
    if (options.capture) {
        // Memory files hold input and output, so the parent can wait for the child before reading
        // and no pipe can fill up.
        in.reset(memfd_create("kqsim-in", MFD_CLOEXEC));
        out.reset(memfd_create("kqsim-out", MFD_CLOEXEC));
        err.reset(memfd_create("kqsim-err", MFD_CLOEXEC));
        if (!in.valid() || !out.valid() || !err.valid()) return fail("memfd_create: %s", strerror(errno));
        if (!options.input.empty() &&
            pwrite(in.get(), options.input.data(), options.input.size(), 0) != static_cast<ssize_t>(options.input.size()))
            return fail("cannot store the input: %s", strerror(errno));
    }
    // Flushing first keeps output kqsim has buffered from appearing after the command's own.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) return fail("fork: %s", strerror(errno));
    if (pid == 0) {
        // The copies made by dup2 on 0, 1 and 2 do not close on exec, so they survive execvp while
        // the memfds themselves close.
        if (options.capture &&
            (dup2(in.get(), 0) < 0 || dup2(out.get(), 1) < 0 || dup2(err.get(), 2) < 0))
            child_fail(report_write.get(), 125, "cannot redirect", "standard streams");
        enter_view(plan, report_write.get());
        // execvp then searches the PATH of the new environment.
        environ = plan.envp.data();
        execvp(plan.argv[0], plan.argv.data());
        // Reached only if execvp failed: 127 when the program is not found, 126 otherwise.
        child_fail(report_write.get(), errno == ENOENT ? 127 : 126, "cannot run", plan.argv[0]);
    }
    // The parent must drop its copy of the write end, or the read below would never reach end of
    // file.
    report_write.reset();
    std::string report;
    char buf[4096];
    ssize_t n;
    // Ends at end of file, which comes when the child execs or exits.
    while ((n = read(report_read.get(), buf, sizeof buf)) != 0) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        report.append(buf, static_cast<size_t>(n));
    }
    int wstatus;
    while (waitpid(pid, &wstatus, 0) < 0)
        if (errno != EINTR) return fail("waitpid: %s", strerror(errno));
    // A killed command gives 128 plus the signal number, so SIGTERM gives 143.
    result->status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    if (options.capture) {
        read_all_from_start(out.get(), &result->out);
        read_all_from_start(err.get(), &result->err);
    }
    // result->status is kept even when the run fails, so callers can tell 125 from 126 or 127.
    if (!report.empty()) return fail("%s", report.c_str());
    return 0;
}

}  // namespace kqsim
