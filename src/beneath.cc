#include "src/beneath.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include "support/fd.h"

namespace kqfs {

namespace {

bool same_file(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

constexpr size_t kMaxLinkTarget = 4096;

}  // namespace

int open_dir_beneath(int basefd, const char *rel) {
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    UniqueFd dir(openat(basefd, ".", kFlags));
    if (!dir.valid()) return -1;
    const char *p = rel;
    while (*p != '\0') {
        const char *end = strchrnul(p, '/');
        std::string name(p, static_cast<size_t>(end - p));
        p = *end == '/' ? end + 1 : end;
        if (name.empty() || name == ".") continue;
        if (name == "..") {
            errno = EXDEV;
            return -1;
        }
        // O_NOFOLLOW with O_DIRECTORY refuses a symbolic link instead of
        // following it.
        UniqueFd sub(openat(dir.get(), name.c_str(), kFlags));
        if (!sub.valid()) return -1;
        dir = std::move(sub);
    }
    return dir.release();
}

int open_regular_at(int dirfd, const char *name, struct stat *st) {
    struct stat before;
    if (fstatat(dirfd, name, &before, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    if (S_ISLNK(before.st_mode)) {
        errno = ELOOP;
        return -1;
    }
    if (!S_ISREG(before.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    UniqueFd fd(openat(dirfd, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid()) return -1;
    if (fstat(fd.get(), st) != 0) return -1;
    if (!S_ISREG(st->st_mode) || !same_file(before, *st)) {
        errno = EINVAL;  // swapped between the look and the open
        return -1;
    }
    return fd.release();
}

int read_small_file_at(int dirfd, const char *name, size_t max, std::string *content) {
    struct stat st;
    UniqueFd fd(open_regular_at(dirfd, name, &st));
    if (!fd.valid()) return -1;
    if (st.st_size < 0 || static_cast<unsigned long long>(st.st_size) > max) {
        errno = EFBIG;
        return -1;
    }
    // One byte more than allowed tells a file that grew since its status.
    std::string buf(max + 1, '\0');
    size_t got = 0;
    while (got < buf.size()) {
        ssize_t n = read(fd.get(), buf.data() + got, buf.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    if (got > max) {
        errno = EFBIG;
        return -1;
    }
    buf.resize(got);
    *content = std::move(buf);
    return 0;
}

int read_link_at(int dirfd, const char *name, std::string *target) {
    std::string buf(kMaxLinkTarget + 1, '\0');
    ssize_t n = readlinkat(dirfd, name, buf.data(), buf.size());
    if (n < 0) return -1;
    if (static_cast<size_t>(n) > kMaxLinkTarget) {
        errno = ENAMETOOLONG;
        return -1;
    }
    buf.resize(static_cast<size_t>(n));
    *target = std::move(buf);
    return 0;
}

std::string temp_name(const std::string &base) {
    static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char random[6];
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
        // No entropy at hand: the exclusive creation still refuses clashes.
        static unsigned counter = 0;
        unsigned seed = static_cast<unsigned>(getpid()) * 2654435761u + counter++;
        for (unsigned char &c : random) c = static_cast<unsigned char>(seed >>= 3);
    }
    std::string name = base + ".";
    for (unsigned char c : random) name += kLetters[c % (sizeof kLetters - 1)];
    return name;
}

int create_temp_at(int dirfd, const std::string &base, mode_t mode, std::string *name) {
    for (int attempt = 0; attempt < 100; attempt++) {
        std::string candidate = temp_name(base);
        int fd = openat(dirfd, candidate.c_str(),
                        O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 07777);
        if (fd >= 0) {
            // The umask must not narrow the permission bits asked for.
            if (fchmod(fd, mode & 07777) != 0) {
                int saved = errno;
                close(fd);
                unlinkat(dirfd, candidate.c_str(), 0);
                errno = saved;
                return -1;
            }
            *name = candidate;
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    errno = EEXIST;
    return -1;
}

DirStream::DirStream(int fd) : dir_(fd >= 0 ? fdopendir(fd) : nullptr) {
    if (dir_ == nullptr && fd >= 0) close(fd);
}

DirStream::~DirStream() {
    if (dir_ != nullptr) closedir(dir_);
}

int DirStream::fd() const { return dir_ != nullptr ? dirfd(dir_) : -1; }

struct dirent *DirStream::next() {
    while (true) {
        errno = 0;
        struct dirent *entry = readdir(dir_);
        if (entry == nullptr) return nullptr;
        const char *n = entry->d_name;
        if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
        return entry;
    }
}

WorkingDir::WorkingDir() : fd_(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ < 0) fd_ = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    char buf[PATH_MAX];
    if (getcwd(buf, sizeof buf) != nullptr) path_ = buf;
}

WorkingDir::~WorkingDir() {
    if (fd_ >= 0) close(fd_);
}

int WorkingDir::restore() const { return fchdir(fd_); }

}  // namespace kqfs
