/*
 * Inspects and builds entries of a container's private area by directory descriptor and name.
 * sim_inspect_entry classifies an entry by fstatat without following it and, for a symbolic link
 * or a sticky regular file, by a "////" prefix of its target or content; permissions and
 * EntryAttrs are derived from that result. New entries are made under a unique temporary name
 * (with_temp_name draws again on EEXIST) and given owner, mode and times; sim_install then renames
 * the temporary entry over the real name. Further helpers copy and compare content by offset and
 * read the fault attribute of an entry or descriptor.
 */
#include "sim/fs/entry.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>

#include "sim/fs/deep_path.h"
#include "support/fd.h"
#include "support/tempfile.h"

namespace kqsim::fs {

namespace {

// Bytes read from the source per step of sim_copy_content.
constexpr size_t kChunk = 256 * 1024;
// Bytes of each file read at a time by a comparison.
constexpr size_t kCompareChunk = 128 * 1024;
// Extended attribute in the user namespace that holds the fault set on an entry; read by sim_fault
// and sim_fault_of_fd.
constexpr char kFaultAttr[] = "user.kqsim.fault";

// A name for a new temporary entry; unique within this process.
std::string next_temp_name() {
    // Process id plus a per-process counter keeps names drawn in this process distinct; a clash
    // with an entry left by another process that had the same pid shows as EEXIST and is retried
    // by with_temp_name.
    static unsigned long counter = 0;
    return ".kqsim-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

// Runs `make` with fresh temporary names until one is not taken.
template <typename Make>
int with_temp_name(Make make, std::string *name) {
    // At most 100 names are tried. A taken name makes `make` fail with EEXIST and the next name is
    // drawn; any other error returns at once, and after 100 clashes -1 comes back with errno still
    // EEXIST.
    for (int attempt = 0; attempt < 100; attempt++) {
        *name = next_temp_name();
        if (make(*name) == 0) return 0;
        if (errno != EEXIST) return -1;
    }
    return -1;
}

// Reads up to `size` bytes at `offset`; returns the count (short only at
// the end of the file) or -1.
ssize_t pread_full(int fd, char *buffer, size_t size, off_t offset) {
    size_t done = 0;
    // Loops because pread may return fewer bytes than asked; EINTR restarts the same read, and 0
    // means end of file, so the count is short only there.
    while (done < size) {
        ssize_t n = pread(fd, buffer + done, size - done, offset + static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

// Sets owner, mode and times on a new file; closes it.  -1 on failure.
int finish_file(UniqueFd fd, const EntryAttrs &attrs) {
    // Ownership is set before the mode because a chown can clear set-user-ID and set-group-ID
    // bits; times come last, after the fill's writes have moved the modification time.
    if (fchown(fd.get(), attrs.uid, attrs.gid) != 0 || fchmod(fd.get(), attrs.perm) != 0 ||
        futimens(fd.get(), attrs.times) != 0) {
        return -1;
    }
    // close can report a write error the kernel deferred, so its result counts as the result of
    // the whole step.
    return close(fd.release());
}

// Creates a regular file `name` filled by `fill`, then sets `attrs`.
template <typename Fill>
int make_file(int dirfd, const std::string &name, const EntryAttrs &attrs, Fill fill) {
    // O_EXCL turns a taken name into EEXIST for with_temp_name, O_NOFOLLOW refuses a link under
    // that name, and mode 0600 keeps the partly written file private until finish_file sets the
    // real bits.
    UniqueFd fd(openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) return -1;
    if (fill(fd.get()) != 0 || finish_file(std::move(fd), attrs) != 0) {
        // errno is saved across unlinkat so the caller sees why the fill or the attributes failed,
        // not the result of the removal.
        int err = errno;
        unlinkat(dirfd, name.c_str(), 0);
        errno = err;
        return -1;
    }
    return 0;
}

}  // namespace

int sim_open_in_root(int rootfd, const std::string &rel, int flags, mode_t mode) {
    // Example: a 5000-byte rel goes to the piecewise opener, since a path that long makes a single
    // open fail with ENAMETOOLONG.
    if (rel.size() >= PATH_MAX) return sim_open_in_root_long(rootfd, rel, flags, mode);
    struct open_how how;
    // openat2 rejects nonzero fields it does not know, so the struct starts zeroed.
    memset(&how, 0, sizeof how);
    // Going through unsigned int keeps a negative int from sign-extending into the upper 32 bits,
    // which openat2 would reject as unknown flags.
    how.flags = static_cast<unsigned long long>(static_cast<unsigned int>(flags));
    // openat2 fails with EINVAL when mode is nonzero without O_CREAT or O_TMPFILE; O_TMPFILE is
    // tested by equality because its value includes O_DIRECTORY.
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) how.mode = mode & 07777;
    // RESOLVE_NO_MAGICLINKS also refuses /proc-style links to open files anywhere along the path.
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
    const char *path = rel.empty() ? "." : rel.c_str();
    return static_cast<int>(syscall(SYS_openat2, rootfd, path, &how, sizeof how));
}

int sim_inspect_entry(int dirfd, const std::string &name, EntryInfo *info) {
    info->text.clear();
    // AT_SYMLINK_NOFOLLOW describes a link itself, never its target.
    if (fstatat(dirfd, name.c_str(), &info->st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    const mode_t mode = info->st.st_mode;
    if (S_ISLNK(mode)) {
        char target[PATH_MAX];
        ssize_t n = readlinkat(dirfd, name.c_str(), target, sizeof target);
        if (n < 0) return -1;
        info->text.assign(target, static_cast<size_t>(n));
        // On a target shorter than four bytes, compare just returns nonzero, so such a link is a
        // plain kSymlink.
        info->kind = info->text.compare(0, 4, "////") == 0 ? EntryKind::kMagicSymlink : EntryKind::kSymlink;
        return 0;
    }
    if (S_ISDIR(mode)) {
        info->kind = EntryKind::kDirectory;
        return 0;
    }
    if (!S_ISREG(mode)) {
        info->kind = EntryKind::kOther;
        return 0;
    }
    info->kind = EntryKind::kRegular;
    // Only a sticky regular file of 4 to PATH_MAX-1 bytes can be a shortcut, so no other file is
    // opened; a sticky 2-byte file, for instance, stays kRegular.
    if ((mode & S_ISVTX) == 0 || info->st.st_size < 4 || info->st.st_size >= PATH_MAX) return 0;
    UniqueFd fd(sim_open_for_reading(dirfd, name));
    if (!fd.valid()) return -1;
    char content[PATH_MAX];
    ssize_t n = pread_full(fd.get(), content, sizeof content - 1, 0);
    if (n < 0) return -1;
    // The length is checked again because the file may have shrunk since fstatat.
    if (n >= 4 && memcmp(content, "////", 4) == 0) {
        info->kind = EntryKind::kShortcut;
        info->text.assign(content, static_cast<size_t>(n));
    }
    return 0;
}

bool sim_is_magic(const EntryInfo &info) {
    return info.kind == EntryKind::kShortcut || info.kind == EntryKind::kMagicSymlink;
}

bool sim_entry_permissions(const EntryInfo &info, const std::string &area, mode_t *perm) {
    if (info.kind == EntryKind::kRegular || info.kind == EntryKind::kShortcut) {
        *perm = info.st.st_mode & 07777 & ~S_ISVTX;
        return true;
    }
    struct stat st;
    // stat follows links, so an `area` path that is itself a link yields its target's bits.
    if (info.kind != EntryKind::kMagicSymlink || area.empty() || stat(area.c_str(), &st) != 0) {
        return false;
    }
    *perm = st.st_mode & 07777 & ~S_ISVTX;
    return true;
}

EntryAttrs sim_attrs_of(const struct stat &st, mode_t perm) {
    EntryAttrs attrs;
    attrs.uid = st.st_uid;
    attrs.gid = st.st_gid;
    attrs.perm = perm;
    // times[0] is access and times[1] modification, the order futimens and utimensat take.
    attrs.times[0] = st.st_atim;
    attrs.times[1] = st.st_mtim;
    return attrs;
}

int sim_temp_copy(int dirfd, int source_fd, const EntryAttrs &attrs, std::string *name) {
    return with_temp_name(
        [&](const std::string &n) {
            return make_file(dirfd, n, attrs, [&](int fd) { return sim_copy_content(source_fd, fd); });
        },
        name);
}

int sim_temp_text(int dirfd, const std::string &content, const EntryAttrs &attrs,
                  std::string *name) {
    return with_temp_name(
        [&](const std::string &n) {
            return make_file(dirfd, n, attrs,
                             [&](int fd) { return write_all(fd, content.data(), content.size()); });
        },
        name);
}

int sim_temp_symlink(int dirfd, const std::string &target, const EntryAttrs &attrs,
                     std::string *name) {
    return with_temp_name(
        [&](const std::string &n) {
            // symlinkat fails with EEXIST on a taken name, which with_temp_name retries; no mode
            // is set, as Linux keeps none for a link.
            if (symlinkat(target.c_str(), dirfd, n.c_str()) != 0) return -1;
            // AT_SYMLINK_NOFOLLOW changes the link itself rather than what it points to.
            if (fchownat(dirfd, n.c_str(), attrs.uid, attrs.gid, AT_SYMLINK_NOFOLLOW) != 0 ||
                utimensat(dirfd, n.c_str(), attrs.times, AT_SYMLINK_NOFOLLOW) != 0) {
                int err = errno;
                unlinkat(dirfd, n.c_str(), 0);
                errno = err;
                return -1;
            }
            return 0;
        },
        name);
}

int sim_install(int dirfd, const std::string &temp, const std::string &name) {
    // renameat replaces an existing `name` in one step, so the name does not go missing in
    // between.
    if (renameat(dirfd, temp.c_str(), dirfd, name.c_str()) == 0) return 0;
    int err = errno;
    unlinkat(dirfd, temp.c_str(), 0);
    errno = err;
    return -1;
}

int sim_open_for_reading(int dirfd, const std::string &name) {
    const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    // O_NOATIME is allowed only to the file's owner or a caller with CAP_FOWNER; others get EPERM
    // and the open is retried without it. O_NONBLOCK keeps a FIFO from blocking, and O_NOFOLLOW
    // makes a final link fail.
    int fd = openat(dirfd, name.c_str(), flags | O_NOATIME);
    if (fd < 0 && errno == EPERM) fd = openat(dirfd, name.c_str(), flags);
    return fd;
}

int sim_copy_content(int from, int to) {
    std::unique_ptr<char[]> buffer(new char[kChunk]);
    off_t offset = 0;
    for (;;) {
        // Reading by offset leaves the source descriptor's file position untouched; the loop ends
        // on the first zero-byte read.
        ssize_t n = pread_full(from, buffer.get(), kChunk, offset);
        if (n < 0) return -1;
        if (n == 0) return 0;
        if (write_all(to, buffer.get(), static_cast<size_t>(n)) != 0) return -1;
        offset += n;
    }
}

namespace {

// Buffers of the comparison, made once per thread: a fresh pair per call
// would cost more than the reading of a small file.  They are kept for the
// thread's life through a plain pointer: a thread-local object with a
// destructor would have the C library allocate when it is first used, and
// abort the process if that allocation fails.
char *compare_buffers() {
    thread_local char *buffers = nullptr;
    if (buffers == nullptr) buffers = new char[2 * kCompareChunk];
    return buffers;
}

}  // namespace

int sim_same_content(int a, int b, off_t size) {
    char *left = compare_buffers();
    char *right = left + kCompareChunk;
    // Example: a size of 307200 reads 131072, 131072 and 45056 bytes; a size of 0 gives 1 without
    // reading.
    for (off_t offset = 0; offset < size;) {
        size_t want = static_cast<size_t>(std::min<off_t>(size - offset, static_cast<off_t>(kCompareChunk)));
        ssize_t na = pread_full(a, left, want, offset);
        ssize_t nb = pread_full(b, right, want, offset);
        if (na < 0 || nb < 0) return -1;
        // Either file ending before `size` bytes counts as a difference, not as an error.
        if (na != static_cast<ssize_t>(want) || nb != na) return 0;
        if (memcmp(left, right, want) != 0) return 0;
        offset += na;
    }
    return 1;
}

std::string sim_fault(int dirfd, const std::string &name) {
    // No descriptor-relative form of lgetxattr exists, so the entry is named through the
    // descriptor's /proc link; lgetxattr reads the attribute of a final link itself.
    std::string path = dirfd == AT_FDCWD ? name : "/proc/self/fd/" + std::to_string(dirfd) + "/" + name;
    char value[64];
    ssize_t n = lgetxattr(path.c_str(), kFaultAttr, value, sizeof value);
    // A missing attribute, any error, an empty value or a value over 64 bytes (ERANGE) all give
    // "".
    if (n <= 0) return "";
    return std::string(value, static_cast<size_t>(n));
}

bool sim_fault_of_fd(int fd, std::string *fault) {
    char value[64];
    ssize_t n = fgetxattr(fd, kFaultAttr, value, sizeof value);
    // An O_PATH descriptor gives EBADF; any other failure counts as no fault and stores an empty
    // string.
    if (n < 0 && errno == EBADF) return false;
    fault->assign(value, n > 0 ? static_cast<size_t>(n) : 0);
    return true;
}

}  // namespace kqsim::fs
