/*
 * Keeps a per-process table, keyed by descriptor number, of what the simulated backend knows about
 * open descriptors: the container entry a descriptor was opened for, and any mark set on it. Each
 * record holds the identity (device, inode, birth time) of the file the descriptor named when the
 * record was made, and every lookup compares it with the current identity, so a record left behind
 * by a closed descriptor whose number now names another file is dropped. sim_resolve_fd maps a
 * descriptor to a mounted container and a relative path, preferring a remembered origin and
 * otherwise reading /proc/self/fd. Marks are stamps of device, inode, size, mtime and ctime,
 * compared field by field.
 */
#include "platform/sim_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <map>

#include "platform/sim_entry.h"
#include "support/fd.h"

namespace {

// Identity of an open file: device, inode and, where the file system keeps
// it, birth time, which tells a reused inode number from the old file.
struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    long long birth_sec = 0;
    // Birth fields stay 0 when statx does not report a birth time, so two identities from such a
    // file system compare on device and inode alone.
    unsigned birth_nsec = 0;
    bool operator==(const FileId &) const = default;
};

// Uses statx on the descriptor itself (empty path with AT_EMPTY_PATH), so a closed descriptor
// makes it fail, which find_record treats as a stale record.
int file_id(int fd, FileId *id) {
    struct statx stx;
    if (statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &stx) != 0) return -1;
    id->dev = makedev(stx.stx_dev_major, stx.stx_dev_minor);
    id->ino = stx.stx_ino;
    if ((stx.stx_mask & STATX_BTIME) != 0) {
        id->birth_sec = stx.stx_btime.tv_sec;
        id->birth_nsec = stx.stx_btime.tv_nsec;
    }
    return 0;
}

// has_origin, container_id and rel are set together by sim_remember_origin; marked and mark by
// sim_store_mark and sim_drop_mark.
struct FdRecord {
    FileId file;  // the open file when the record was made
    bool has_origin = false;
    int container_id = 0;
    std::string rel;
    bool marked = false;
    SimMark mark{};
};

std::map<int, FdRecord> &records() {
    // A function-local static, so the table exists on first use whatever the order of static
    // initialisation.
    static std::map<int, FdRecord> table;
    return table;
}

// The valid record of `fd`, or null; drops a record that went stale.
FdRecord *find_record(int fd) {
    auto it = records().find(fd);
    if (it == records().end()) return nullptr;
    FileId id;
    // A record is stale when the descriptor no longer stats or now names a different file; erasing
    // it here means a reused descriptor number never inherits an old origin or mark.
    if (file_id(fd, &id) != 0 || !(id == it->second.file)) {
        records().erase(it);
        return nullptr;
    }
    return &it->second;
}

// The record of `fd`, made afresh when missing or stale.
FdRecord *record_for(int fd) {
    if (FdRecord *r = find_record(fd)) return r;
    FileId id;
    if (file_id(fd, &id) != 0) return nullptr;
    // operator[] inserts when the number is absent; the reset then clears whatever a stale record
    // held before the new identity is stored.
    FdRecord &r = records()[fd];
    r = FdRecord{};
    r.file = id;
    return &r;
}

// The file that /proc names for `fd`.
int proc_path(int fd, std::string *path) {
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    char buffer[PATH_MAX];
    // readlink does not add a terminator; a result that fills the whole buffer may be cut short,
    // so it is refused with ENAMETOOLONG rather than used.
    ssize_t n = readlink(link.c_str(), buffer, sizeof buffer);
    if (n < 0) return -1;
    if (n == static_cast<ssize_t>(sizeof buffer)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    path->assign(buffer, static_cast<size_t>(n));
    return 0;
}

// Splits at the last slash: "a/b/c" gives dir "a/b" and name "c"; "c" gives an empty dir and name
// "c".
void split_rel(const std::string &rel, std::string *dir, std::string *name) {
    size_t slash = rel.rfind('/');
    if (slash == std::string::npos) {
        dir->clear();
        *name = rel;
    } else {
        *dir = rel.substr(0, slash);
        *name = rel.substr(slash + 1);
    }
}

}  // namespace

int sim_resolve_fd(int fd, SimTarget *target) {
    struct stat st;
    // fstat comes first, so an invalid descriptor fails with its errno (EBADF) before any
    // container lookup.
    if (fstat(fd, &st) != 0) return -1;
    std::vector<SimContainer> containers;
    if (sim_mounted_containers(&containers) != 0) return -1;
    // A remembered origin wins over the /proc path; if its container is no longer mounted the
    // result is ENOTTY, with no fallback to /proc.
    if (FdRecord *r = find_record(fd); r != nullptr && r->has_origin) {
        for (const SimContainer &c : containers) {
            if (c.id == r->container_id) {
                target->container = c;
                target->rel = r->rel;
                return 0;
            }
        }
        errno = ENOTTY;
        return -1;
    }
    std::string path;
    if (proc_path(fd, &path) != 0) return -1;
    for (const SimContainer &c : containers) {
        const std::string &root = c.ve_root_real;
        // The match must end at a slash or at the end: root "/r/ve" matches "/r/ve" and "/r/ve/x"
        // but not "/r/ve2/x".
        if (root.empty() || path.compare(0, root.size(), root) != 0) continue;
        if (path.size() > root.size() && path[root.size()] != '/') continue;
        // A non-directory with no links left has no entry in the container, so it resolves to
        // ENOENT rather than to the path /proc still reports.
        if (st.st_nlink == 0 && !S_ISDIR(st.st_mode)) {
            errno = ENOENT;
            return -1;
        }
        target->container = c;
        // The root itself gives an empty rel; "/r/ve/dir/f" under root "/r/ve" gives "dir/f".
        target->rel = path.size() > root.size() ? path.substr(root.size() + 1) : "";
        return 0;
    }
    errno = ENOTTY;
    return -1;
}

void sim_remember_origin(int fd, int container_id, const std::string &rel) {
    // Erasing first makes record_for build a fresh record, so an earlier mark on the same
    // descriptor is dropped even when the file is unchanged.
    records().erase(fd);
    FdRecord *r = record_for(fd);
    if (r == nullptr) return;
    r->has_origin = true;
    r->container_id = container_id;
    r->rel = rel;
}

// ctime is part of the stamp so a change of mode or owner alone, which moves only ctime, makes the
// stamp differ.
SimMark sim_stamp_of(const struct stat &st) {
    SimMark mark;
    mark.dev = st.st_dev;
    mark.ino = st.st_ino;
    mark.size = st.st_size;
    mark.mtime = st.st_mtim;
    mark.ctime = st.st_ctim;
    return mark;
}

bool sim_same_stamp(const SimMark &a, const SimMark &b) {
    return a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.mtime.tv_sec == b.mtime.tv_sec &&
           a.mtime.tv_nsec == b.mtime.tv_nsec && a.ctime.tv_sec == b.ctime.tv_sec &&
           a.ctime.tv_nsec == b.ctime.tv_nsec;
}

void sim_store_mark(int fd, const SimMark &mark) {
    // When the descriptor cannot be stat'ed no record is made and the mark is silently not stored.
    FdRecord *r = record_for(fd);
    if (r == nullptr) return;
    r->marked = true;
    r->mark = mark;
}

bool sim_find_mark(int fd, SimMark *mark) {
    FdRecord *r = find_record(fd);
    if (r == nullptr || !r->marked) return false;
    *mark = r->mark;
    return true;
}

void sim_drop_mark(int fd) {
    // Clears only the mark; a remembered origin stays.
    if (FdRecord *r = find_record(fd)) r->marked = false;
}

int sim_open_entry_parent(const SimTarget &target, std::string *name) {
    // The container root has no parent entry, so an empty rel is refused with EINVAL.
    if (target.rel.empty()) {
        errno = EINVAL;
        return -1;
    }
    std::string dir;
    split_rel(target.rel, &dir, name);
    // Both helpers open through the container's private root rather than VE_ROOT and return an
    // O_PATH directory descriptor; for sim_open_entry_parent *name gets the last component of rel.
    UniqueFd root(open(target.container.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root.valid()) return -1;
    return sim_open_in_root(root.get(), dir, O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
}

int sim_open_target_dir(const SimTarget &target) {
    UniqueFd root(open(target.container.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root.valid()) return -1;
    return sim_open_in_root(root.get(), target.rel, O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
}
