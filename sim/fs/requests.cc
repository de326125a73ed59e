// Simulated backend: the requests of the container file system.
//
// Errors: ENOTTY for a descriptor outside a mounted container, EINVAL for
// a descriptor without a mark or an unusable argument, ESTALE when the
// marked entry changed (or carries the "change" fault), EBUSY for the
// "busy" fault, EIO for the "cachefail" and "replacefail" faults, EEXIST
// when an area file differs from the file to be cached.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "sim/fs/descriptor.h"
#include "sim/fs/entry.h"
#include "sim/fs/mount_table.h"
#include "support/fd.h"

namespace kqsim::fs {

namespace {

// The marked entry of a descriptor, opened for a request.
struct MarkedEntry {
    SimTarget target;
    UniqueFd dir;  // directory holding the entry (O_PATH), once opened
    std::string name;
    EntryInfo info;   // once inspected
    SimMark stamp;    // the entry's identity and change stamp
    bool same_file = false;  // the entry is the file open on the descriptor
    bool fault_read = false;
    std::string fault_value;

    int open_dir() {
        if (!dir.valid()) dir.reset(sim_open_entry_parent(target, &name));
        return dir.valid() ? 0 : -1;
    }

    // The entry's fault, read once per request: through the descriptor
    // `fd` when the entry is the file open on it.
    const std::string &fault(int fd) {
        if (!fault_read) {
            if (!(same_file && sim_fault_of_fd(fd, &fault_value))) {
                fault_value = open_dir() == 0 ? sim_fault(dir.get(), name) : "";
            }
            fault_read = true;
        }
        return fault_value;
    }
};

// Finds the entry of `fd` and its stamp.  With `inspect` the entry is
// looked up by name in its directory; without, an entry that is the
// descriptor's own file (see SimTarget) is taken from the descriptor's
// status, which is the entry's.
int locate(int fd, MarkedEntry *m, bool inspect, bool afresh = false) {
    if (sim_resolve_fd(fd, &m->target, afresh) != 0) return -1;
    if (!inspect && m->target.own_file) {
        m->stamp = m->target.stamp;
        m->same_file = true;
        return 0;
    }
    bool found = m->open_dir() == 0 && sim_inspect_entry(m->dir.get(), m->name, &m->info) == 0;
    m->same_file = found && m->info.st.st_dev == m->target.file.dev && m->info.st.st_ino == m->target.file.ino;
    if (m->target.name_remembered && !m->same_file) {
        // A directory above the file was renamed: ask /proc for its name.
        m->dir.reset();
        return locate(fd, m, inspect, true);
    }
    if (!found) return -1;
    m->stamp = sim_stamp_of(m->info.st);
    return 0;
}

// Locates the entry of `fd` and checks that it is marked and unchanged.
int take_marked(int fd, MarkedEntry *m, bool inspect) {
    if (locate(fd, m, inspect) != 0) {
        if (errno == ENOENT) errno = ESTALE;  // the marked entry is gone
        return -1;
    }
    SimMark mark;
    if (!sim_find_mark(fd, m->target.file, &mark)) {
        errno = EINVAL;
        return -1;
    }
    if (m->fault(fd) == "change" || !sim_same_stamp(mark, m->stamp)) {
        errno = ESTALE;
        return -1;
    }
    return 0;
}

int fail(int err) {
    errno = err;
    return -1;
}

// Places the content of the entry at `area`, which does not exist yet:
// the entry's file itself when it has a single name, else a copy with its
// owner, mode and times.
int move_content(const MarkedEntry &m, const std::string &area) {
    if (m.info.st.st_nlink == 1) {
        if (linkat(m.dir.get(), m.name.c_str(), AT_FDCWD, area.c_str(), 0) == 0) return 0;
        // Only where the file systems refuse a link is the content copied.
        if (errno != EXDEV && errno != EPERM && errno != EMLINK) return -1;
    }
    UniqueFd source(sim_open_for_reading(m.dir.get(), m.name));
    if (!source.valid()) return -1;
    UniqueFd target(open(area.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!target.valid()) return -1;
    EntryAttrs attrs = sim_attrs_of(m.info.st, m.info.st.st_mode & 07777);
    if (sim_copy_content(source.get(), target.get()) != 0 || fchown(target.get(), attrs.uid, attrs.gid) != 0 ||
        fchmod(target.get(), attrs.perm) != 0 || futimens(target.get(), attrs.times) != 0 ||
        close(target.release()) != 0) {
        int err = errno;
        unlink(area.c_str());
        errno = err;
        return -1;
    }
    return 0;
}

// Tells whether the existing area file holds the entry's content: 0 when
// it does, -1 with EEXIST when it differs or is not a regular file.  The
// entry is read through `fd` when that is open on the entry's file.
// `existing` is the area file opened for reading, or -1 with errno set by
// the failed open.
int match_content(const MarkedEntry &m, int fd, int existing) {
    struct stat st;
    if (existing < 0 || fstat(existing, &st) != 0) return errno == ELOOP ? fail(EEXIST) : -1;
    if (!S_ISREG(st.st_mode) || st.st_size != m.info.st.st_size) return fail(EEXIST);
    int same = m.same_file ? sim_same_content(existing, fd, st.st_size) : -1;
    if (!m.same_file || (same < 0 && errno == EBADF)) {  // not that file, or not open for reading
        UniqueFd source(sim_open_for_reading(m.dir.get(), m.name));
        if (!source.valid()) return -1;
        same = sim_same_content(existing, source.get(), st.st_size);
    }
    if (same < 0) return -1;
    return same == 1 ? 0 : fail(EEXIST);
}

int sim_set_mark(int fd) {
    MarkedEntry m;
    if (locate(fd, &m, false) != 0) return -1;
    if (m.fault(fd) == "busy") return fail(EBUSY);
    sim_store_mark(fd, m.target.file, m.stamp);
    return 0;
}

int sim_check_mark(int fd) {
    MarkedEntry m;
    return take_marked(fd, &m, false);
}

int sim_cache_marked(int fd, const char *link_text) {
    if (link_text == nullptr) return fail(EFAULT);
    MarkedEntry m;
    if (take_marked(fd, &m, true) != 0) return -1;
    if (m.fault(fd) == "cachefail") return fail(EIO);
    if (m.info.kind != EntryKind::kRegular) return fail(EINVAL);
    std::string template_dir, area;
    if (sim_template_dir(&template_dir) != 0 || sim_area_path(template_dir, link_text, &area) != 0) {
        return -1;
    }
    // The magic entry is made first, so that a failure leaves the entry alone.
    const struct stat &st = m.info.st;
    std::string temp;
    int made = m.target.container.shortcuts
                   ? sim_temp_text(m.dir.get(), link_text, sim_attrs_of(st, (st.st_mode & 07777) | S_ISVTX), &temp)
                   : sim_temp_symlink(m.dir.get(), link_text, sim_attrs_of(st, 0), &temp);
    if (made != 0) return -1;

    // An area file that is there (whatever it is) is opened without
    // following it; only a missing one is made.
    UniqueFd existing(sim_open_for_reading(AT_FDCWD, area));
    bool created = false;
    int placed;
    if (existing.valid() || errno != ENOENT) {
        placed = match_content(m, fd, existing.get());
    } else {
        placed = move_content(m, area);
        created = placed == 0;
    }
    if (placed != 0) {
        int err = errno;
        unlinkat(m.dir.get(), temp.c_str(), 0);
        return fail(err);
    }
    if (sim_install(m.dir.get(), temp, m.name) != 0) {
        int err = errno;
        if (created) unlink(area.c_str());
        return fail(err);
    }
    sim_drop_mark(fd, m.target.file);
    return 0;
}

int sim_replace_marked(int fd, const char *path) {
    if (path == nullptr) return fail(EFAULT);
    MarkedEntry m;
    if (take_marked(fd, &m, true) != 0) return -1;
    if (m.fault(fd) == "replacefail") return fail(EIO);
    if (m.info.kind == EntryKind::kDirectory) return fail(EISDIR);
    EntryInfo source;
    if (sim_inspect_entry(AT_FDCWD, path, &source) != 0) return -1;

    // Permission bits of the replaced entry; when they cannot be told (a
    // magic symlink whose area file is gone), those of the new content.
    std::string area;
    if (m.info.kind == EntryKind::kMagicSymlink) {
        std::string template_dir;
        if (sim_template_dir(&template_dir) != 0 || sim_area_path(template_dir, m.info.text, &area) != 0) {
            area.clear();
        }
    }
    mode_t perm;
    if (!sim_entry_permissions(m.info, area, &perm)) perm = source.st.st_mode & 07777 & ~S_ISVTX;

    std::string temp;
    int made;
    switch (source.kind) {
        case EntryKind::kSymlink:
        case EntryKind::kMagicSymlink:
            made = sim_temp_symlink(m.dir.get(), source.text, sim_attrs_of(m.info.st, 0), &temp);
            break;
        case EntryKind::kShortcut:
            made = sim_temp_text(m.dir.get(), source.text, sim_attrs_of(m.info.st, perm | S_ISVTX), &temp);
            break;
        case EntryKind::kRegular: {
            UniqueFd content(sim_open_for_reading(AT_FDCWD, path));
            if (!content.valid()) return -1;
            made = sim_temp_copy(m.dir.get(), content.get(), sim_attrs_of(m.info.st, perm), &temp);
            break;
        }
        default:
            return fail(EINVAL);
    }
    if (made != 0 || sim_install(m.dir.get(), temp, m.name) != 0) return -1;
    sim_drop_mark(fd, m.target.file);
    return 0;
}

int sim_create_mfile(int dirfd, const VefsMfileRecord *record) {
    if (record == nullptr || record->name == nullptr || record->reference == nullptr) return fail(EFAULT);
    std::string name = record->name;
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        return fail(EINVAL);
    }
    if (strncmp(record->reference, "////", 4) != 0) return fail(EINVAL);
    switch (record->mode & S_IFMT) {
        case S_IFREG:
            break;
        case S_IFDIR:
            return fail(EOPNOTSUPP);  // magic directories are not simulated
        default:
            return fail(EINVAL);
    }
    struct stat st;
    if (fstat(dirfd, &st) != 0) return -1;
    if (!S_ISDIR(st.st_mode)) return fail(ENOTDIR);
    SimTarget target;
    if (sim_resolve_fd(dirfd, &target) != 0) return -1;
    UniqueFd dir(sim_open_target_dir(target));
    if (!dir.valid()) return -1;
    UniqueFd fd(openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) return -1;
    size_t length = strlen(record->reference);
    ssize_t written = write(fd.get(), record->reference, length);
    if (written >= 0 && static_cast<size_t>(written) != length) errno = EIO;
    if (written < 0 || static_cast<size_t>(written) != length ||
        fchmod(fd.get(), (record->mode & 07777) | S_ISVTX) != 0 || close(fd.release()) != 0) {
        int err = errno;
        unlinkat(dir.get(), name.c_str(), 0);
        return fail(err);
    }
    return 0;
}

}  // namespace

}  // namespace kqsim::fs

// The door's requests on the simulated file system.
int vefs_set_mark(int fd) { return kqsim::fs::sim_set_mark(fd); }
int vefs_check_mark(int fd) { return kqsim::fs::sim_check_mark(fd); }
int vefs_cache_marked(int fd, const char *link_text) {
    return kqsim::fs::sim_cache_marked(fd, link_text);
}
int vefs_replace_marked(int fd, const char *path) {
    return kqsim::fs::sim_replace_marked(fd, path);
}
int vefs_create_mfile(int dirfd, const VefsMfileRecord *record) {
    return kqsim::fs::sim_create_mfile(dirfd, record);
}
