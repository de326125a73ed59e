/*
 * Writes buffers in full and replaces a name in one step by creating a uniquely named file beside
 * it and renaming that file over the name. create_temp_beside draws candidates from
 * unique_temp_name and retries only on name clashes. TempFile owns the resulting descriptor and
 * name, and commit runs close_file, renameat and an optional directory fsync in that order. A
 * failing TempFile step ends in rollback, which unlinks the held name and keeps errno, so the
 * caller sees the error of the failed step. Every write goes through write_at, where a test hook
 * can stand in for write and pwrite.
 */
#include "support/tempfile.h"

#include <sys/random.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <utility>

namespace {

WriteHook write_hook = nullptr;

// Holds 62 usable characters; sizeof also counts the terminating NUL, which the suffix loop
// subtracts.
constexpr char kSuffixChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

ssize_t write_at(int fd, const void *data, size_t size, off_t offset) {
    if (write_hook != nullptr) return write_hook(fd, data, size, offset);
    // A negative offset means writing at the file position (write_all); any other offset goes to
    // pwrite.
    return offset < 0 ? write(fd, data, size) : pwrite(fd, data, size, offset);
}

// The loop of write_all (offset -1) and pwrite_all.
int write_loop(int fd, const void *data, size_t size, off_t offset) {
    const char *p = static_cast<const char *>(data);
    while (size > 0) {
        ssize_t n = write_at(fd, p, size, offset);
        // An interrupted call retries the same chunk without advancing.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that takes no byte would otherwise be retried forever, so it is reported as
            // a full device.
            if (n == 0) errno = ENOSPC;
            return -1;
        }
        p += n;
        size -= static_cast<size_t>(n);
        // Only positioned writes advance the offset here; otherwise the kernel's file position
        // moves on its own.
        if (offset >= 0) offset += n;
    }
    return 0;
}

// The directory that holds `target`, relative to the same directory
// descriptor.
std::string parent_of(const std::string &target) {
    // For example, "a/b" gives "a", "/x" gives "/", and "x" gives ".", the directory of the
    // descriptor itself.
    size_t slash = target.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : target.substr(0, slash);
}

}  // namespace

void set_write_hook_for_testing(WriteHook hook) { write_hook = hook; }

int write_all(int fd, const void *data, size_t size) { return write_loop(fd, data, size, -1); }

int write_all(int fd, const std::string &text) { return write_all(fd, text.data(), text.size()); }

int pwrite_all(int fd, const void *data, size_t size, off_t offset) {
    // Rejected because write_loop reads a negative offset as a request to use the file position.
    if (offset < 0) {
        errno = EINVAL;
        return -1;
    }
    return write_loop(fd, data, size, offset);
}

std::string unique_temp_name(const std::string &prefix) {
    unsigned char bytes[kTempSuffixLength];
    if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
        // Without random bytes the clock and the process still vary; the
        // exclusive creation refuses a clash anyway.
        static unsigned long counter = 0;
        // This runs when getrandom fails or returns short: a linear congruential sequence seeded
        // from pid, time and a per-process counter, taking the top byte of each step. The counter
        // keeps calls within the same second apart.
        unsigned long seed = static_cast<unsigned long>(getpid()) * 2654435761u ^
                             static_cast<unsigned long>(time(nullptr)) ^ ++counter;
        for (unsigned char &b : bytes) {
            seed = seed * 6364136223846793005ul + 1442695040888963407ul;
            b = static_cast<unsigned char>(seed >> 56);
        }
    }
    std::string name = prefix;
    // Each byte maps to one of 62 characters; for example, byte 200 gives 200 % 62 = 14, the
    // letter 'O'.
    for (unsigned char b : bytes) name += kSuffixChars[b % (sizeof kSuffixChars - 1)];
    return name;
}

int create_temp_beside(int dirfd, const std::string &prefix, mode_t mode, std::string *name) {
    for (int attempt = 0; attempt < kTempAttempts; attempt++) {
        std::string candidate = unique_temp_name(prefix);
        int fd = openat(dirfd, candidate.c_str(),
                        O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 07777);
        if (fd >= 0) {
            // The umask must not narrow the permission bits asked for.
            if (fchmod(fd, mode & 07777) != 0) {
                int saved = errno;
                close(fd);
                // The file was created by this call, so it is removed; saved keeps the fchmod
                // error across close and unlinkat.
                unlinkat(dirfd, candidate.c_str(), 0);
                errno = saved;
                return -1;
            }
            *name = std::move(candidate);
            return fd;
        }
        // Only a name clash retries; any other error, such as a missing directory, returns at
        // once.
        if (errno != EEXIST) return -1;
    }
    errno = EEXIST;
    return -1;
}

TempFile::TempFile(TempFile &&other) noexcept
    : dirfd_(other.dirfd_), fd_(std::move(other.fd_)), name_(std::move(other.name_)) {
    // Cleared so the moved-from owner's destructor does not unlink the file now held here.
    other.name_.clear();
}

TempFile &TempFile::operator=(TempFile &&other) noexcept {
    if (this != &other) {
        // Whatever this owner held before is released first, as the destructor would do.
        rollback();
        dirfd_ = other.dirfd_;
        fd_ = std::move(other.fd_);
        name_ = std::move(other.name_);
        other.name_.clear();
    }
    return *this;
}

int TempFile::create(int dirfd, const std::string &prefix, mode_t mode) {
    rollback();
    std::string name;
    int fd = create_temp_beside(dirfd, prefix, mode, &name);
    if (fd < 0) return -1;
    dirfd_ = dirfd;
    fd_.reset(fd);
    name_ = std::move(name);
    return 0;
}

int TempFile::create_fixed(int dirfd, const std::string &name, mode_t mode) {
    rollback();
    UniqueFd fd(openat(dirfd, name.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                       mode & 07777));
    if (!fd.valid()) return -1;
    dirfd_ = dirfd;
    // name_ is set before fchmod so that a failing fchmod lets rollback unlink the file; the
    // descriptor still in fd closes when fd leaves scope.
    name_ = name;
    if (fchmod(fd.get(), mode & 07777) != 0) {
        rollback();
        return -1;
    }
    fd_ = std::move(fd);
    return 0;
}

int TempFile::close_file(unsigned flags) {
    if (!fd_.valid()) {
        // A held name without a descriptor means close_file already ran, so a repeat call, as
        // commit makes, succeeds.
        if (!name_.empty()) return 0;  // closed before
        errno = EBADF;
        return -1;
    }
    bool synced = (flags & kSyncFile) == 0 || fsync(fd_.get()) == 0;
    int saved = errno;
    int closed = close(fd_.release());
    // A failed fsync keeps its own errno instead of one from close.
    if (!synced) errno = saved;
    return synced && closed == 0 ? 0 : -1;
}

int TempFile::commit(const std::string &target, unsigned flags) {
    if (name_.empty()) {
        errno = EBADF;
        return -1;
    }
    // A failure to sync, close or rename rolls back, which removes the temporary name and leaves
    // target untouched.
    if (close_file(flags) != 0 || renameat(dirfd_, name_.c_str(), dirfd_, target.c_str()) != 0) {
        rollback();
        return -1;
    }
    // After the rename the temporary name no longer exists, so clearing it keeps rollback from
    // unlinking anything.
    name_.clear();
    if ((flags & kSyncDir) != 0) {
        UniqueFd dir(openat(dirfd_, parent_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        // The fsync result is ignored because the rename has already succeeded.
        if (dir.valid()) fsync(dir.get());
    }
    return 0;
}

void TempFile::rollback() {
    // Saving errno lets error paths call rollback without losing the error they report.
    int saved = errno;
    fd_.reset();
    if (!name_.empty()) unlinkat(dirfd_, name_.c_str(), 0);
    name_.clear();
    errno = saved;
}
