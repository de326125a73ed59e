#include "support/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/fd.h"
#include "support/fileutil.h"
#include "support/regular_file.h"
#include "support/tempfile.h"

namespace {

// A container lock held by this process, with the file that was taken.
struct HeldLock {
    int veid;
    std::string path;
};

// In the order in which the locks were taken.
std::vector<HeldLock> held_locks;

constexpr int kLockAttempts = 3;
constexpr useconds_t kVanishedLockDelay = 500000;
constexpr size_t kLockContentSize = 80;

// The owner written at the start of the open lock file `fd`, with the
// results of read_lock_pid.
int pid_from_fd(int fd) {
    char buf[kLockContentSize + 1];
    size_t got = 0;
    while (got < kLockContentSize) {
        ssize_t n = pread(fd, buf + got, kLockContentSize - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    buf[got] = '\0';
    char *end = nullptr;
    errno = 0;
    long pid = strtol(buf, &end, 10);
    if (end == buf || errno != 0 || pid < INT_MIN || pid > INT_MAX) return 0;
    return static_cast<int>(pid);
}

bool cannot_remove(const char *path) {
    fprintf(stderr, "Unable to remove stale lock file %s: %s\n", path, strerror(errno));
    fflush(stderr);
    return false;
}

bool process_exists(int pid) {
    char proc[32];
    snprintf(proc, sizeof(proc), "/proc/%d", pid);
    struct stat st;
    return stat(proc, &st) == 0;
}

// Removes the lock file `path` if it is still stale once this process
// holds it exclusively.  Everyone who removes a stale lock goes through
// here, so a lock that another process took over meanwhile (a new file at
// `path`) is never removed by mistake.  False, after a message, when a
// stale lock cannot be removed.
bool remove_stale_lock(const char *path) {
    UniqueFd fd(open_regular_file(AT_FDCWD, path, O_RDONLY | O_NOFOLLOW));
    if (!fd.valid()) {
        // Gone already, or no longer a file: the next attempt tells.
        if (errno == ENOENT || errno == ELOOP || errno == EINVAL) return true;
        return cannot_remove(path);
    }
    while (flock(fd.get(), LOCK_EX) != 0) {
        if (errno != EINTR) return cannot_remove(path);
    }
    struct stat held, named;
    if (fstat(fd.get(), &held) != 0 || lstat(path, &named) != 0) return true;
    if (held.st_dev != named.st_dev || held.st_ino != named.st_ino) return true;
    int owner = pid_from_fd(fd.get());
    if (owner > 0 && process_exists(owner)) return true;
    if (owner > 0) {
        fprintf(stderr, "Removing stale lock file %s\n", path);
        fflush(stderr);
    }
    if (unlink(path) != 0 && errno != ENOENT) return cannot_remove(path);
    return true;
}

// The owner of the lock file `path` as read_lock_pid gives it, or
// kNotRegularFile when something other than a regular file has the name.
int lock_owner(const char *path) {
    int fd = open_regular_file(AT_FDCWD, path, O_RDONLY | O_NOFOLLOW);
    if (fd == kNotRegularFile) return kNotRegularFile;
    if (fd < 0) return -1;
    UniqueFd owned(fd);
    return pid_from_fd(owned.get());
}

std::string lock_path(const char *lock_dir, const char *name) {
    return std::string(lock_dir) + "/" + name;
}

}  // namespace

int read_lock_pid(const char *path) {
    int owner = lock_owner(path);
    return owner == kNotRegularFile ? -1 : owner;
}

int take_lock(const char *path, const char *word) {
    if (strlen(path) + kTempSuffixLength >= kMaxPath) {
        fprintf(stderr, "Lock file name too long: %s\n", path);
        return -1;
    }
    std::string temp;
    UniqueFd fd(create_temp_beside(AT_FDCWD, path, 0600, &temp));
    if (!fd.valid()) {
        perror("Unable to create temporary lock file");
        return -1;
    }
    std::string content = std::to_string(getpid()) + "\n" + word + "\n";
    bool written = write_all(fd.get(), content) == 0;
    int close_result = close(fd.release());
    if (!written || close_result != 0) {
        // A lock without its owner's number would be taken as stale by
        // the next process at once.
        perror("Unable to write temporary lock file");
        unlink(temp.c_str());
        return -1;
    }

    // Attempts that all find the name taken, by owners that keep changing
    // or vanishing, mean that other processes are taking the lock.
    int result = -2;
    for (int attempt = 0; attempt < kLockAttempts; attempt++) {
        if (link(temp.c_str(), path) == 0) {
            result = 0;
            break;
        }
        if (errno != EEXIST) {
            fprintf(stderr, "Unable to create lock file %s: %s\n", path, strerror(errno));
            fflush(stderr);
            result = -1;
            break;
        }
        int owner = lock_owner(path);
        if (owner == kNotRegularFile) {
            fprintf(stderr, "%s is not a regular file\n", path);
            fflush(stderr);
            result = -1;
            break;
        }
        if (owner == -1 && errno != ENOENT) {
            fprintf(stderr, "Unable to read lock file %s: %s\n", path, strerror(errno));
            fflush(stderr);
            result = -1;
            break;
        }
        if (owner == -1) {
            // Released between our link and our read; try again later.
            usleep(kVanishedLockDelay);
            continue;
        }
        if (owner > 0 && process_exists(owner)) {
            result = -2;
            break;
        }
        if (!remove_stale_lock(path)) {
            result = -1;
            break;
        }
    }
    unlink(temp.c_str());
    return result;
}

int lock_container_in(const char *lock_dir, int veid) {
    std::string path = lock_path(lock_dir, (std::to_string(veid) + ".lck").c_str());
    int result = take_lock(path.c_str(), kContainerLockWord);
    if (result == 0) held_locks.push_back(HeldLock{veid, std::move(path)});
    return result;
}

int lock_container(int veid) { return lock_container_in(kLockDir, veid); }

void unlock_container(int veid) {
    for (auto it = held_locks.begin(); it != held_locks.end(); ++it) {
        if (it->veid != veid) continue;
        unlink(it->path.c_str());
        held_locks.erase(it);
        return;
    }
}

void unlock_all_containers() {
    for (const HeldLock &lock : held_locks) unlink(lock.path.c_str());
    held_locks.clear();
    held_locks.shrink_to_fit();
}

int held_container_locks() { return static_cast<int>(held_locks.size()); }

int lock_global_in(const char *lock_dir) {
    return take_lock(lock_path(lock_dir, "kqcache.lck").c_str(), kGlobalLockWord);
}

int lock_global() { return lock_global_in(kLockDir); }

void unlock_global_in(const char *lock_dir) {
    unlink(lock_path(lock_dir, "kqcache.lck").c_str());
}

void unlock_global() { unlock_global_in(kLockDir); }

int lock_spool_in(const char *lock_dir, const char *spool_dir, const char *word) {
    struct stat st;
    if (stat(spool_dir, &st) != 0 && makeDirs(spool_dir) != 0) {
        fprintf(stderr, "Unable to create %s\n", spool_dir);
        fflush(stderr);
        return 1;
    }
    return take_lock(lock_path(lock_dir, "kqcache.spool").c_str(), word);
}

int lock_spool(const char *word) { return lock_spool_in(kLockDir, kSpoolDir, word); }

void unlock_spool_in(const char *lock_dir) {
    unlink(lock_path(lock_dir, "kqcache.spool").c_str());
}

void unlock_spool() { unlock_spool_in(kLockDir); }
