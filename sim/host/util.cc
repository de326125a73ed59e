/*
 * Small file helpers of the simulated host, plus its error channel. fail() formats a message into
 * a per-thread string that last_error() returns. Plain I/O helpers such as read_file, write_file
 * and list_dir return -1 with only errno set, while the walkers and copy_regular report through
 * fail(). Directory walks list names through read_names, which consumes a descriptor and returns
 * sorted names. collect_at then recurses with fstatat and openat relative to each parent's
 * descriptor and never follows symbolic links. collect_files normalises a prefix and starts that
 * walk, and copy_regular copies content and then owner, mode and times.
 */
#include "sim/host/util.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "sim/host/host.h"
#include "support/fd.h"
#include "support/tempfile.h"

namespace kqsim {

namespace {

// Thread-local, so threads do not overwrite each other's messages; each fail() replaces the
// previous text.
thread_local std::string g_error;

struct DirCloser {
    void operator()(DIR *d) const { closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// Names of the directory open at `fd` (which the stream takes over).
int read_names(int fd, std::vector<std::string> *names) {
    // fdopendir hands fd to the stream on success, and the DIR closes it. On failure the
    // descriptor is still ours and is closed here so it does not leak.
    DirPtr dir(fdopendir(fd));
    if (!dir) {
        close(fd);
        return -1;
    }
    names->clear();
    while (struct dirent *e = readdir(dir.get())) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        names->push_back(e->d_name);
    }
    // Sorting makes listings and walk order independent of the file system's directory order.
    std::sort(names->begin(), names->end());
    return 0;
}

int collect_at(int dirfd, const std::string &rel, std::vector<std::string> *paths) {
    std::vector<std::string> names;
    // read_names consumes its descriptor, so it gets a duplicate; dirfd stays open for the fstatat
    // and openat calls below.
    int fd = dup(dirfd);
    if (fd < 0 || read_names(fd, &names) != 0) return fail("cannot read directory %s: %s", rel.c_str(), strerror(errno));
    for (const std::string &name : names) {
        struct stat st;
        // An entry that vanished since the listing is skipped. Symbolic links, devices and other
        // entries that are neither regular files nor directories fall through both branches and
        // are ignored.
        if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        std::string path = rel + "/" + name;
        if (S_ISREG(st.st_mode)) {
            paths->push_back(path);
        } else if (S_ISDIR(st.st_mode)) {
            // O_NOFOLLOW refuses a directory replaced by a symbolic link after the fstatat. The
            // path grows by one name per level, e.g. rel "/a" and name "b" give "/a/b".
            UniqueFd sub(openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!sub.valid()) return fail("cannot open %s: %s", path.c_str(), strerror(errno));
            if (collect_at(sub.get(), path, paths) != 0) return -1;
        }
    }
    return 0;
}

}  // namespace

const char *last_error() { return g_error.c_str(); }

int fail(const char *format, ...) {
    char buf[8192];
    va_list ap;
    va_start(ap, format);
    // Messages longer than 8191 bytes are truncated. The constant -1 lets callers write "return
    // fail(...)".
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    g_error = buf;
    return -1;
}

int read_file(const std::string &path, std::string *data) {
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return -1;
    data->clear();
    char buf[65536];
    // Reads until read returns 0, restarting on EINTR. On any other error the partial content
    // stays in *data.
    for (;;) {
        ssize_t n = read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) return 0;
        data->append(buf, static_cast<size_t>(n));
    }
}

int write_file(const std::string &path, const std::string &data, mode_t mode) {
    UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (!fd.valid()) return -1;
    if (write_all(fd.get(), data.data(), data.size()) != 0) return -1;
    // The result of close is returned too; release() keeps UniqueFd from closing the descriptor a
    // second time.
    return close(fd.release());
}

int replace_file(const std::string &path, const std::string &data, mode_t mode) {
    TempFile temp;
    // The temporary file's name is based on path plus '.', so it lies in the same directory that
    // commit renames it into.
    if (temp.create(AT_FDCWD, path + ".", mode) != 0 || write_all(temp.fd(), data) != 0) return -1;
    return temp.commit(path, 0);
}

int append_file(const std::string &path, const std::string &data) {
    // O_APPEND makes the single write land at the file's current end.
    UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (!fd.valid()) return -1;
    return write_all(fd.get(), data.data(), data.size());
}

int make_dirs(const std::string &path, mode_t mode) {
    if (is_dir(path)) return 0;
    size_t slash = path.find_last_of('/');
    // Creates parents first by recursion, so "/a/b/c" makes "/a", then "/a/b", then "/a/b/c".
    // slash > 0 stops at the root: for "/a" the slash is at 0 and no parent is made.
    if (slash != std::string::npos && slash > 0 && make_dirs(path.substr(0, slash), mode) != 0) return -1;
    // EEXIST is tolerated, but the is_dir check below still fails when the name is taken by a
    // non-directory.
    if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return -1;
    return is_dir(path) ? 0 : -1;
}

bool is_dir(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists_nofollow(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

int list_dir(const std::string &path, std::vector<std::string> *names) {
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    return read_names(fd, names);
}

int copy_regular(const std::string &from, const std::string &to) {
    UniqueFd in(open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!in.valid() || fstat(in.get(), &st) != 0) return fail("cannot read %s: %s", from.c_str(), strerror(errno));
    if (!S_ISREG(st.st_mode)) return fail("%s is not a regular file", from.c_str());
    // An existing target is removed first so that O_EXCL can create a fresh file. O_EXCL with
    // O_NOFOLLOW also refuses a symbolic link left at `to`.
    unlink(to.c_str());
    UniqueFd out(open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.valid()) return fail("cannot create %s: %s", to.c_str(), strerror(errno));
    char buf[1 << 16];
    for (;;) {
        ssize_t n = read(in.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || (n > 0 && write_all(out.get(), buf, static_cast<size_t>(n)) != 0))
            return fail("cannot copy %s to %s: %s", from.c_str(), to.c_str(), strerror(errno));
        // Only a read of 0 ends the copy; errors and EINTR were handled above.
        if (n == 0) break;
    }
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    // Owner is set before the permission bits, because fchown can clear set-user-ID and
    // set-group-ID bits that fchmod then restores.
    if (fchown(out.get(), st.st_uid, st.st_gid) != 0 || fchmod(out.get(), st.st_mode & 07777) != 0 ||
        futimens(out.get(), times) != 0 || close(out.release()) != 0)
        return fail("cannot set attributes of %s: %s", to.c_str(), strerror(errno));
    return 0;
}

int collect_files(const std::string &root, const std::string &prefix, std::vector<std::string> *paths) {
    std::string rel = prefix;
    while (!rel.empty() && rel.back() == '/') rel.pop_back();
    if (!rel.empty() && rel[0] != '/') rel = "/" + rel;
    std::string full = root + rel;
    struct stat st;
    if (lstat(full.c_str(), &st) != 0) return fail("%s: %s", full.c_str(), strerror(errno));
    if (S_ISREG(st.st_mode)) {
        paths->push_back(rel);
        return 0;
    }
    if (!S_ISDIR(st.st_mode)) return fail("%s is neither a file nor a directory", full.c_str());
    UniqueFd fd(open(full.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return fail("cannot open %s: %s", full.c_str(), strerror(errno));
    return collect_at(fd.get(), rel, paths);
}

bool parse_id(const char *text, int *id) {
    // Requiring a leading digit bars the leading blanks and signs that strtoll would accept, so "
    // 5", "+5" and "-1" fail while "007" gives 7.
    if (text == nullptr || *text < '0' || *text > '9') return false;
    errno = 0;
    char *end = nullptr;
    long long v = strtoll(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < 1 || v > 2147483647LL) return false;
    *id = static_cast<int>(v);
    return true;
}

std::string join(const std::vector<std::string> &words) {
    std::string s;
    for (const std::string &w : words) {
        if (!s.empty()) s += ' ';
        s += w;
    }
    return s;
}

}  // namespace kqsim
