// Simulated backend: opening through a mounted container root, the statfs
// test and the symbolic-link system calls.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "sim/fs/deep_path.h"
#include "sim/fs/descriptor.h"
#include "sim/fs/entry.h"
#include "sim/fs/mount_table.h"
#include "support/fd.h"

namespace kqsim::fs {

namespace {

bool opens_for_writing(int flags) { return (flags & O_ACCMODE) != O_RDONLY || (flags & O_TRUNC) != 0; }

// Path of the directory `dirfd` below the container root, from /proc.
int rel_of_dir(int dirfd, const SimContainer &c, std::string *rel) {
    char buffer[PATH_MAX];
    std::string link = "/proc/self/fd/" + std::to_string(dirfd);
    ssize_t n = readlink(link.c_str(), buffer, sizeof buffer - 1);
    if (n < 0) return -1;
    std::string path(buffer, static_cast<size_t>(n));
    const std::string &root = c.ve_root_real;
    if (root.empty() || path.compare(0, root.size(), root) != 0 ||
        (path.size() > root.size() && path[root.size()] != '/')) {
        errno = EXDEV;
        return -1;
    }
    *rel = path.size() > root.size() ? path.substr(root.size() + 1) : "";
    return 0;
}

// A read-only open of a magic entry: the area file it names.
int open_area(const std::string &area, int flags) {
    return open(area.c_str(), flags & ~(O_CREAT | O_EXCL | O_TRUNC | O_NOFOLLOW));
}

// An open for writing of a magic entry: the container gets its own copy of
// the area file in place of the entry first, with the entry's owner,
// permission bits and times, and the copy is opened.
int copy_up_and_open(int dirfd, const std::string &name, const EntryInfo &info,
                     const std::string &area, int flags) {
    UniqueFd source(open(area.c_str(), O_RDONLY | O_NOATIME | O_CLOEXEC));
    if (!source.valid() && errno == EPERM) source.reset(open(area.c_str(), O_RDONLY | O_CLOEXEC));
    if (!source.valid()) return -1;
    struct stat st;
    if (fstat(source.get(), &st) != 0) return -1;
    if (!S_ISREG(st.st_mode)) {
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return -1;
    }
    mode_t perm;
    if (!sim_entry_permissions(info, area, &perm)) perm = st.st_mode & 07777 & ~S_ISVTX;
    std::string temp;
    if (sim_temp_copy(dirfd, source.get(), sim_attrs_of(info.st, perm), &temp) != 0) return -1;
    if (sim_install(dirfd, temp, name) != 0) return -1;
    return openat(dirfd, name.c_str(), (flags & ~(O_CREAT | O_EXCL)) | O_NOFOLLOW, 0);
}

// A read-only open of an entry that is neither a symbolic link nor may be
// a shortcut: the entry opened at once, without following it, and its
// status taken from the descriptor.  -1 for every other entry (and on any
// failure), which the caller then opens as it would anything.
int open_plain_entry(const SimContainer &c, int rootfd, const std::string &rest, int flags) {
    UniqueFd fd(sim_open_in_root(rootfd, rest, flags | O_NOFOLLOW, 0));
    struct stat st;
    if (!fd.valid() || sim_opened_status(fd.get(), c, rest, &st) != 0) return -1;
    bool may_be_shortcut = S_ISREG(st.st_mode) && (st.st_mode & S_ISVTX) != 0 && st.st_size >= 4 &&
                           st.st_size < PATH_MAX;
    return may_be_shortcut ? -1 : fd.release();
}

// Opens `rest` below the mounted root of `c`.
int open_in_container(const SimContainer &c, const std::string &rest, int flags, mode_t mode) {
    UniqueFd root(open(c.ve_root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root.valid()) return -1;
    size_t slash = rest.rfind('/');
    std::string dir = slash == std::string::npos ? "" : rest.substr(0, slash);
    std::string name = slash == std::string::npos ? rest : rest.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") {
        return sim_open_in_root(root.get(), rest, flags, mode);
    }
    if (!opens_for_writing(flags) && (flags & O_CREAT) == 0) {
        int fd = open_plain_entry(c, root.get(), rest, flags);
        if (fd >= 0) return fd;
    }
    UniqueFd parent(sim_open_in_root(root.get(), dir, O_PATH | O_DIRECTORY | O_CLOEXEC, 0));
    if (!parent.valid()) return -1;
    EntryInfo info;
    if (sim_inspect_entry(parent.get(), name, &info) != 0) {
        if (errno != ENOENT) return -1;
        return sim_open_in_root(root.get(), rest, flags, mode);
    }
    if (!sim_is_magic(info)) return sim_open_in_root(root.get(), rest, flags, mode);

    if ((flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) {
        errno = EEXIST;
        return -1;
    }
    std::string template_dir, area, parent_rel;
    if (sim_template_dir(&template_dir) != 0 || sim_area_path(template_dir, info.text, &area) != 0 ||
        rel_of_dir(parent.get(), c, &parent_rel) != 0) {
        return -1;
    }
    if (opens_for_writing(flags)) return copy_up_and_open(parent.get(), name, info, area, flags);
    int fd = open_area(area, flags);
    if (fd >= 0) sim_remember_origin(fd, c.id, parent_rel.empty() ? name : parent_rel + "/" + name);
    return fd;
}

int sim_open(const char *path, int flags, mode_t mode) {
    if (path == nullptr) {
        errno = EFAULT;
        return -1;
    }
    if (strlen(path) >= PATH_MAX) {
        errno = ENAMETOOLONG;
        return -1;
    }
    const std::vector<SimContainer> *containers = sim_mounted_list();
    if (containers == nullptr) return -1;
    std::string rest;
    const SimContainer *c = sim_container_of_path(*containers, path, &rest);
    if (c == nullptr) return open(path, flags, mode);
    return open_in_container(*c, rest, flags, mode);
}

// platform_openat: the entry `name` of the directory `dirfd`, which may
// lie below a mounted root at any depth.
int sim_openat(int dirfd, const char *name, int flags, mode_t mode) {
    if (name == nullptr) {
        errno = EFAULT;
        return -1;
    }
    if (!platform_is_entry_name(name)) {
        errno = EINVAL;
        return -1;
    }
    if (dirfd == AT_FDCWD) return sim_open(name, flags, mode);
    const std::vector<SimContainer> *containers = sim_mounted_list();
    if (containers == nullptr) return -1;
    const SimContainer *c = sim_container_of_dir(*containers, dirfd);
    if (c == nullptr) return openat(dirfd, name, flags, mode);
    EntryInfo info;
    if (sim_inspect_entry(dirfd, name, &info) != 0) {
        if (errno != ENOENT) return -1;
        return sim_open_in_root(dirfd, name, flags, mode);
    }
    if (!sim_is_magic(info)) return sim_open_in_root(dirfd, name, flags, mode);
    if ((flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) {
        errno = EEXIST;
        return -1;
    }
    std::string template_dir, area, dir_rel;
    if (sim_template_dir(&template_dir) != 0 ||
        sim_area_path(template_dir, info.text, &area) != 0) {
        return -1;
    }
    if (opens_for_writing(flags)) return copy_up_and_open(dirfd, name, info, area, flags);
    if (sim_rel_of_dir(dirfd, *c, &dir_rel) != 0) return -1;
    int fd = open_area(area, flags);
    if (fd >= 0) sim_remember_origin(fd, c->id, dir_rel.empty() ? name : dir_rel + "/" + name);
    return fd;
}

int sim_is_container_root(const char *path, int *is_root) {
    if (path == nullptr || is_root == nullptr) {
        errno = EFAULT;
        return -1;
    }
    const std::vector<SimContainer> *containers = sim_mounted_list();
    if (containers == nullptr) return -1;
    struct statfs fs;
    if (statfs(path, &fs) != 0) return -1;
    char real[PATH_MAX];
    if (realpath(path, real) == nullptr) return -1;
    *is_root = 0;
    for (const SimContainer &c : *containers) {
        if (!c.ve_root_real.empty() && c.ve_root_real == real) *is_root = 1;
    }
    return 0;
}

int sim_lchmod(const char *path, unsigned int mode) {
    if (sim_need_host() != 0) return -1;
    struct stat st;
    if (lstat(path, &st) != 0) return -1;
    // Linux keeps no mode for a symbolic link: nothing to change.
    if (S_ISLNK(st.st_mode)) return 0;
    return chmod(path, mode);
}

int sim_lutime(const char *path, const struct utimbuf *times) {
    if (sim_need_host() != 0) return -1;
    if (times == nullptr) return utimensat(AT_FDCWD, path, nullptr, AT_SYMLINK_NOFOLLOW);
    struct timespec ts[2];
    ts[0].tv_sec = times->actime;
    ts[0].tv_nsec = 0;
    ts[1].tv_sec = times->modtime;
    ts[1].tv_nsec = 0;
    return utimensat(AT_FDCWD, path, ts, AT_SYMLINK_NOFOLLOW);
}

}  // namespace

}  // namespace kqsim::fs

// The door's functions on the simulated file system.
int platform_open(const char *path, int flags, mode_t mode) {
    return kqsim::fs::sim_open(path, flags, mode);
}
int platform_openat(int dirfd, const char *name, int flags, mode_t mode) {
    return kqsim::fs::sim_openat(dirfd, name, flags, mode);
}
int platform_is_container_root(const char *path, int *is_root) {
    return kqsim::fs::sim_is_container_root(path, is_root);
}
int platform_lchmod(const char *path, unsigned int mode) {
    return kqsim::fs::sim_lchmod(path, mode);
}
int platform_lutime(const char *path, const struct utimbuf *times) {
    return kqsim::fs::sim_lutime(path, times);
}
