/*
 * Tells which simulated container entry an open descriptor stands for, and keeps marks on
 * descriptors. A process-wide map from descriptor number to record holds three things: the origin
 * set by sim_remember_origin, a mark from sim_store_mark, and a name remembered from /proc. Every
 * lookup compares the record's file identity with the descriptor's current file and erases the
 * record on a mismatch. sim_resolve_fd tries the origin first, then a remembered name whose stamp
 * still matches, then /proc, and matches the path to a container by its VE_ROOT prefix.
 * sim_opened_status stores the name for a just-opened file without reading /proc.
 */
#include "sim/fs/descriptor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <map>

#include "sim/fs/entry.h"
#include "support/fd.h"

namespace kqsim::fs {

namespace {

// What one statx tells of the file open on a descriptor.
struct OpenFile {
    // id validates the records of the map; stamp is what marks and remembered names are compared
    // against.
    SimFileId id;
    SimMark stamp;
    mode_t mode;
    nlink_t nlink;
};

struct timespec time_of(const struct statx_timestamp &t) {
    struct timespec ts;
    ts.tv_sec = t.tv_sec;
    ts.tv_nsec = t.tv_nsec;
    return ts;
}

int file_status(int fd, OpenFile *f) {
    struct statx stx;
    // The birth time is requested, but a file system may not report it; the mask check below
    // leaves birth fields at 0 in that case, so identity then rests on device and inode alone.
    if (statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &stx) != 0) return -1;
    f->id = SimFileId{};
    f->id.dev = makedev(stx.stx_dev_major, stx.stx_dev_minor);
    f->id.ino = stx.stx_ino;
    if ((stx.stx_mask & STATX_BTIME) != 0) {
        f->id.birth_sec = stx.stx_btime.tv_sec;
        f->id.birth_nsec = stx.stx_btime.tv_nsec;
    }
    f->stamp = SimMark{f->id.dev, f->id.ino, static_cast<off_t>(stx.stx_size), time_of(stx.stx_mtime),
                       time_of(stx.stx_ctime)};
    f->mode = stx.stx_mode;
    f->nlink = stx.stx_nlink;
    return 0;
}

bool ends_with(const std::string &text, const char *tail) {
    size_t n = strlen(tail);
    return text.size() >= n && text.compare(text.size() - n, n, tail) == 0;
}

// One record per descriptor number; its origin, mark and remembered name are independent and each
// has its own flag.
struct FdRecord {
    SimFileId file;  // the open file when the record was made
    bool has_origin = false;
    int container_id = 0;
    std::string rel;
    bool marked = false;
    SimMark mark{};
    bool named = false;     // /proc gave `name_path` while the file had `name_stamp`
    std::string name_path;
    SimMark name_stamp{};
};

// File times come from a coarse clock: a change within one tick of the
// last one can leave the change time as it was.  A stamp whose change
// time lies well in the past cannot be met again after a change.
constexpr int64_t kSettledNs = 100 * 1000000;

// Worked example: a ctime of 10.950 s and a now of 11.100 s give (11-10)*1e9 + (100e6-950e6) =
// 150e6 ns, above 100e6, so the stamp is settled. A clock failure counts as unsettled, so nothing
// is remembered then.
bool settled(const SimMark &stamp) {
    struct timespec now;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
    int64_t age = (static_cast<int64_t>(now.tv_sec) - stamp.ctime.tv_sec) * 1000000000 +
                  (now.tv_nsec - stamp.ctime.tv_nsec);
    return age > kSettledNs;
}

std::map<int, FdRecord> &records() {
    // A function-local static, built on first use and kept for the life of the process.
    static std::map<int, FdRecord> table;
    return table;
}

// The valid record of `fd`, whose open file is `file`, or null; drops a
// record that went stale.
FdRecord *find_record(int fd, const SimFileId &file) {
    auto it = records().find(fd);
    if (it == records().end()) return nullptr;
    // The number now refers to another file, so the old origin, mark and name all go with the
    // erased record.
    if (!(file == it->second.file)) {
        records().erase(it);
        return nullptr;
    }
    return &it->second;
}

// The record of `fd`, made afresh when missing or stale.
FdRecord *record_for(int fd, const SimFileId &file) {
    if (FdRecord *r = find_record(fd, file)) return r;
    FdRecord &r = records()[fd];
    // operator[] may hand back an existing entry; the reset makes sure no field of an older record
    // survives.
    r = FdRecord{};
    r.file = file;
    return &r;
}

// The file that /proc names for `fd`.
int proc_path(int fd, std::string *path) {
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    char buffer[PATH_MAX];
    ssize_t n = readlink(link.c_str(), buffer, sizeof buffer);
    if (n < 0) return -1;
    // A link that fills the whole buffer may have been truncated, so it is refused and never
    // matched against a root.
    if (n == static_cast<ssize_t>(sizeof buffer)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    path->assign(buffer, static_cast<size_t>(n));
    return 0;
}

// "a/b/c" gives dir "a/b" and name "c"; "c" gives an empty dir and name "c".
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

int sim_resolve_fd(int fd, SimTarget *target, bool afresh) {
    OpenFile open_file;
    if (file_status(fd, &open_file) != 0) return -1;
    const std::vector<SimContainer> *containers = sim_mounted_list();
    if (containers == nullptr) return -1;
    target->file = open_file.id;
    target->stamp = open_file.stamp;
    // The flags are reset first, so no return path leaves them over from an earlier use of
    // `target`.
    target->own_file = false;
    target->name_remembered = false;
    FdRecord *r = find_record(fd, open_file.id);
    // An origin overrides /proc. If its container is no longer mounted, the call fails with ENOTTY
    // and does not fall back to /proc.
    if (r != nullptr && r->has_origin) {
        for (const SimContainer &c : *containers) {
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
    bool single = S_ISREG(open_file.mode) && open_file.nlink == 1;
    // The remembered name is used only while all seven stamp fields are exactly equal; any change
    // of size, mtime or ctime, or `afresh`, sends the request to /proc.
    if (!afresh && single && r != nullptr && r->named && sim_same_stamp(r->name_stamp, open_file.stamp)) {
        path = r->name_path;
        target->name_remembered = true;
    } else {
        if (proc_path(fd, &path) != 0) return -1;
        // A name is stored only when it is live and settled; otherwise the next request reads
        // /proc again.
        if (single && !ends_with(path, " (deleted)") && settled(open_file.stamp)) {
            r = record_for(fd, open_file.id);
            r->named = true;
            r->name_path = path;
            r->name_stamp = open_file.stamp;
        }
    }
    for (const SimContainer &c : *containers) {
        const std::string &root = c.ve_root_real;
        if (root.empty() || path.compare(0, root.size(), root) != 0) continue;
        if (path.size() > root.size() && path[root.size()] != '/') continue;
        // A non-directory with no links left counts as removed even though /proc still gives a
        // path under the root.
        if (open_file.nlink == 0 && !S_ISDIR(open_file.mode)) {
            errno = ENOENT;
            return -1;
        }
        target->container = c;
        target->rel = path.size() > root.size() ? path.substr(root.size() + 1) : "";
        target->own_file = !ends_with(path, " (deleted)");
        return 0;
    }
    errno = ENOTTY;
    return -1;
}

void sim_remember_origin(int fd, int container_id, const std::string &rel) {
    // Erasing first drops any earlier mark or name on this number, even when statx then fails and
    // no origin is recorded.
    records().erase(fd);
    OpenFile open_file;
    if (file_status(fd, &open_file) != 0) return;
    FdRecord *r = record_for(fd, open_file.id);
    r->has_origin = true;
    r->container_id = container_id;
    r->rel = rel;
}

int sim_opened_status(int fd, const SimContainer &c, const std::string &rel, struct stat *st) {
    OpenFile open_file;
    if (file_status(fd, &open_file) != 0) return -1;
    *st = {};
    st->st_dev = open_file.stamp.dev;
    st->st_ino = open_file.stamp.ino;
    st->st_mode = open_file.mode;
    st->st_nlink = open_file.nlink;
    st->st_size = open_file.stamp.size;
    st->st_mtim = open_file.stamp.mtime;
    st->st_ctim = open_file.stamp.ctime;
    bool single = S_ISREG(open_file.mode) && open_file.nlink == 1;
    // This primes the same remembered name that sim_resolve_fd would store, so a later request can
    // skip /proc; the root of a container is a directory and is never stored.
    if (single && !c.ve_root_real.empty() && settled(open_file.stamp)) {
        FdRecord *r = record_for(fd, open_file.id);
        r->named = true;
        r->name_path = c.ve_root_real + "/" + rel;
        r->name_stamp = open_file.stamp;
    }
    return 0;
}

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
    // The stamps are equal only when device, inode, size and both times match to the nanosecond.
    return a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.mtime.tv_sec == b.mtime.tv_sec &&
           a.mtime.tv_nsec == b.mtime.tv_nsec && a.ctime.tv_sec == b.ctime.tv_sec &&
           a.ctime.tv_nsec == b.ctime.tv_nsec;
}

void sim_store_mark(int fd, const SimFileId &file, const SimMark &mark) {
    // record_for keys the mark to `file`: if the descriptor's file has changed, the stale record
    // (origin and name included) is replaced by a fresh one.
    FdRecord *r = record_for(fd, file);
    r->marked = true;
    r->mark = mark;
}

bool sim_find_mark(int fd, const SimFileId &file, SimMark *mark) {
    FdRecord *r = find_record(fd, file);
    if (r == nullptr || !r->marked) return false;
    *mark = r->mark;
    return true;
}

void sim_drop_mark(int fd, const SimFileId &file) {
    // Only the mark is cleared; an origin or remembered name on the record stays.
    if (FdRecord *r = find_record(fd, file)) r->marked = false;
}

namespace {

// A descriptor of the container's private root: the one the mount-table
// cache holds, else one opened now into *owned.
int root_of(const SimContainer &c, UniqueFd *owned) {
    // The cached root descriptor belongs to the mount-table cache and is not closed here; one
    // opened now lives in *owned, which the caller's UniqueFd closes when the caller returns.
    if (c.root_fd >= 0) return c.root_fd;
    owned->reset(open(c.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    return owned->get();
}

}  // namespace

int sim_open_entry_parent(const SimTarget &target, std::string *name) {
    // The root has no parent entry inside the private root, so it cannot be split into a directory
    // and a name.
    if (target.rel.empty()) {
        errno = EINVAL;
        return -1;
    }
    std::string dir;
    split_rel(target.rel, &dir, name);
    UniqueFd owned;
    int root = root_of(target.container, &owned);
    if (root < 0) return -1;
    return sim_open_in_root(root, dir, O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
}

int sim_open_target_dir(const SimTarget &target) {
    UniqueFd owned;
    int root = root_of(target.container, &owned);
    if (root < 0) return -1;
    return sim_open_in_root(root, target.rel, O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
}

}  // namespace kqsim::fs
