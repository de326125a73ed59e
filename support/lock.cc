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

bool process_exists(int pid) {
    char proc[32];
    snprintf(proc, sizeof(proc), "/proc/%d", pid);
    struct stat st;
    return stat(proc, &st) == 0;
}

// Removes the lock file `path` if it is still stale once this process
// holds it exclusively.  Everyone who removes a stale lock goes through
// here, so a lock that another process took over meanwhile (a new file at
// `path`) is never removed by mistake.
void remove_stale_lock(const char *path) {
    UniqueFd fd(open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return;  // already removed
    while (flock(fd.get(), LOCK_EX) != 0) {
        if (errno != EINTR) return;
    }
    struct stat held, named;
    if (fstat(fd.get(), &held) != 0 || lstat(path, &named) != 0) return;
    if (held.st_dev != named.st_dev || held.st_ino != named.st_ino) return;
    int owner = pid_from_fd(fd.get());
    if (owner > 0 && process_exists(owner)) return;
    if (owner > 0) {
        fprintf(stderr, "Removing stale lock file %s\n", path);
        fflush(stderr);
    }
    unlink(path);
}

std::string lock_path(const char *lock_dir, const char *name) {
    return std::string(lock_dir) + "/" + name;
}

}  // namespace

int read_lock_pid(const char *path) {
    UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return -1;
    return pid_from_fd(fd.get());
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

    int result = -1;
    for (int attempt = 0; attempt < kLockAttempts; attempt++) {
        if (link(temp.c_str(), path) == 0) {
            result = 0;
            break;
        }
        int owner = read_lock_pid(path);
        if (owner == -1) {
            // Released between our link and our read; try again later.
            usleep(kVanishedLockDelay);
            continue;
        }
        if (owner > 0 && process_exists(owner)) {
            result = -2;
            break;
        }
        remove_stale_lock(path);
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
