/*
 * Reads and creates entries relative to a directory descriptor, within fixed limits. It offers a
 * bounded read of a small regular file, a bounded symlink read, random temporary names with
 * exclusive creation, and a saved working directory that can be returned to after fchdir calls
 * elsewhere.
 */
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

constexpr size_t kMaxLinkTarget = 4096;

}  // namespace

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
    // With max 4096, a file that grew to 5000 bytes after its status fills all 4097 bytes here and
    // fails with EFBIG instead of being cut short.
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
    // readlinkat truncates silently and adds no terminator, so a result filling all 4097 bytes
    // means the target may be longer than the limit.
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
    // Each byte picks one of the 62 letters by remainder, e.g. byte 130 gives index 6, so six
    // bytes make a six-letter suffix after base and a dot.
    for (unsigned char c : random) name += kLetters[c % (sizeof kLetters - 1)];
    return name;
}

int create_temp_at(int dirfd, const std::string &base, mode_t mode, std::string *name) {
    for (int attempt = 0; attempt < 100; attempt++) {
        std::string candidate = temp_name(base);
        // O_EXCL makes a clash fail with EEXIST, which retries with a new name up to 100 times;
        // O_NOFOLLOW refuses a symlink at the name, and any other error ends the attempts.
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

WorkingDir::WorkingDir() : fd_(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    // Any failure of the readable open, such as a directory without read permission, falls back to
    // an O_PATH descriptor, which fchdir also accepts; path_ stays empty when getcwd fails.
    if (fd_ < 0) fd_ = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    char buf[PATH_MAX];
    if (getcwd(buf, sizeof buf) != nullptr) path_ = buf;
}

WorkingDir::~WorkingDir() {
    if (fd_ >= 0) close(fd_);
}

int WorkingDir::restore() const { return fchdir(fd_); }

}  // namespace kqfs
