/*
 * Reads small files and link targets relative to a directory descriptor within fixed size bounds,
 * and keeps a descriptor of the working directory so a caller can return to it after changing
 * directory.
 */
#include "src/tree_entries.h"

#include <fcntl.h>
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
    // The size from the status taken at open is checked first, so an oversized file is refused
    // before any buffer is allocated.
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
    // readlinkat truncates silently, so a result filling all 4097 bytes means the target is longer
    // than 4096.
    if (static_cast<size_t>(n) > kMaxLinkTarget) {
        errno = ENAMETOOLONG;
        return -1;
    }
    buf.resize(static_cast<size_t>(n));
    *target = std::move(buf);
    return 0;
}

WorkingDir::WorkingDir() : fd_(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    // A directory without read permission can't be opened O_RDONLY; an O_PATH descriptor still
    // serves fchdir in restore().
    if (fd_ < 0) fd_ = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    char buf[PATH_MAX];
    if (getcwd(buf, sizeof buf) != nullptr) path_ = buf;
}

WorkingDir::~WorkingDir() {
    if (fd_ >= 0) close(fd_);
}

int WorkingDir::restore() const { return fchdir(fd_); }

}  // namespace kqfs
