/*
 * Builds a throwaway host tree in a fresh temporary directory for tests. The constructor makes the
 * configuration and template directories and the global configuration, then exports the path in
 * KQSIM_HOST. add_container adds per-container configuration and directories, and mount
 * bind-mounts a private root, remembering it in mounted_ so the destructor can detach it. Every
 * failing step aborts through check().
 */
#include "sim/kqctl/testing_host.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kqsim::test {

namespace {

// Setup failures are not recoverable: a false result prints the step with the current errno text
// and aborts.
void check(bool ok, const std::string &what) {
    if (ok) return;
    fprintf(stderr, "test host: %s: %s\n", what.c_str(), strerror(errno));
    abort();
}

void make_dirs(const std::string &path) {
    // Makes each prefix that ends before a slash, then the whole path; starting the search at
    // index 1 skips a leading '/', so "/tmp/a/b" makes "/tmp", "/tmp/a" and "/tmp/a/b", accepting
    // ones that already exist.
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        std::string part = path.substr(0, slash);
        check(mkdir(part.c_str(), 0755) == 0 || errno == EEXIST, "mkdir " + part);
        if (slash == std::string::npos) break;
    }
}

}  // namespace

void enter_private_mount_namespace() {
    static bool entered = false;
    if (entered) return;
    check(unshare(CLONE_NEWNS) == 0, "unshare(CLONE_NEWNS)");
    // Marking the whole tree private recursively keeps later bind mounts from propagating back to
    // the parent namespace.
    check(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, "make / private");
    entered = true;
}

// tmp_ is declared before dir_, so the temporary directory exists when dir_ copies its path; an
// empty path means it could not be made.
TestingHost::TestingHost() : tmp_("/tmp", "kqsim-test"), dir_(tmp_.path()) {
    check(!dir_.empty(), "mkdtemp");
    make_dirs(dir_ + "/etc/sysconfig/kq-scripts");
    make_dirs(dir_ + "/sim");
    make_dirs(template_dir());
    write(dir_ + "/etc/sysconfig/kq", "TEMPLATE=\"" + template_dir() + "\"\n");
    check(setenv("KQSIM_HOST", dir_.c_str(), 1) == 0, "setenv");
}

TestingHost::~TestingHost() {
    // Mounts are detached lazily, newest first; tmp_ is destroyed only after this body, when the
    // mounts are already gone.
    for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
    unsetenv("KQSIM_HOST");
}

std::string TestingHost::private_root(int id, int layout) const {
    return ve_private(id) + (layout == 0 ? "/root" : "/fs/root");
}

void TestingHost::write(const std::string &path, const std::string &content) const {
    make_dirs(path.substr(0, path.rfind('/')));
    FILE *f = fopen(path.c_str(), "w");
    check(f != nullptr, "create " + path);
    check(fwrite(content.data(), 1, content.size(), f) == content.size(), "write " + path);
    check(fclose(f) == 0, "close " + path);
}

void TestingHost::write_conf(int id, const std::string &text) const {
    write(dir_ + "/etc/sysconfig/kq-scripts/" + std::to_string(id) + ".conf", text);
}

void TestingHost::add_container(int id, int layout, const std::string &version,
                                const std::string &extra_conf) {
    write_conf(id, "VE_ROOT=\"" + dir_ + "/kq/root/$VEID\"\nVE_PRIVATE=\"" + dir_ +
                       "/kq/private/$VEID\"\n" + extra_conf);
    make_dirs(private_root(id, layout));
    make_dirs(ve_root(id));
    if (version.empty()) return;
    // The link sits in fs/ only from layout 4 up, so layouts 1 to 3 have fs/root but a top-level
    // VERSION.
    std::string link = ve_private(id) + (layout >= 4 ? "/fs/VERSION" : "/VERSION");
    check(symlink(version.c_str(), link.c_str()) == 0, "symlink " + link);
}

void TestingHost::mount(int id, int layout) {
    std::string root = ve_root(id);
    check(::mount(private_root(id, layout).c_str(), root.c_str(), nullptr, MS_BIND, nullptr) == 0,
          "bind mount " + root);
    mounted_.push_back(root);
    FILE *f = fopen((dir_ + "/sim/mounts").c_str(), "a");
    check(f != nullptr && fprintf(f, "%d\n", id) > 0 && fclose(f) == 0, "mount table");
}

void TestingHost::list_layout(const std::string &private_path, const std::string &version) const {
    FILE *f = fopen((dir_ + "/sim/layouts").c_str(), "a");
    check(f != nullptr && fprintf(f, "%s %s\n", private_path.c_str(), version.c_str()) > 0 && fclose(f) == 0,
          "layout table");
}

void set_attributes(const std::string &path, uid_t uid, gid_t gid, mode_t mode, time_t atime,
                    time_t mtime) {
    struct stat st;
    check(lstat(path.c_str(), &st) == 0, "lstat " + path);
    check(lchown(path.c_str(), uid, gid) == 0, "lchown " + path);
    // chmod would follow a symlink to its target, so links keep their mode, while lchown and
    // utimensat with AT_SYMLINK_NOFOLLOW act on the link itself.
    if (!S_ISLNK(st.st_mode)) check(chmod(path.c_str(), mode) == 0, "chmod " + path);
    struct timespec times[2] = {{atime, 0}, {mtime, 0}};
    check(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0, "utimensat " + path);
}

}  // namespace kqsim::test
