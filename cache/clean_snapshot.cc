#include "cache/clean_snapshot.h"

#include <fcntl.h>
#include <time.h>

#include <algorithm>
#include <cstdint>

#include "support/beneath.h"
#include "support/fd.h"

namespace {

constexpr int64_t kSecond = 1000000000;
// Reading the status of a directory that changed within its granule again
// and again: how often, and the longest wait that is worth it.
constexpr int kRecordTries = 4;
constexpr int64_t kLongestWait = 2 * kSecond;

int64_t nanos(const struct timespec &t) {
    return static_cast<int64_t>(t.tv_sec) * kSecond + t.tv_nsec;
}

// The granule of a stamp: the largest power of ten (up to a second) that
// divides its nanoseconds.
int64_t granule(const struct timespec &t) {
    if (t.tv_nsec == 0) return kSecond;
    int64_t g = 1;
    while (t.tv_nsec % (g * 10) == 0) g *= 10;
    return g;
}

// Nanoseconds to sleep until a change made from then on gets another stamp
// than `ctime`: 0 when the coarse clock is at least one granule past it
// now.  The coarse clock lags the time slept by up to one of its ticks,
// which the wait adds.
int64_t wait_needed(const struct timespec &ctime) {
    struct timespec now, tick;
    if (clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0 ||
        clock_getres(CLOCK_REALTIME_COARSE, &tick) != 0) {
        return kLongestWait + 1;
    }
    int64_t due = nanos(ctime) + granule(ctime);
    return due <= nanos(now) ? 0 : due - nanos(now) + nanos(tick);
}

// True when `path` is `top` or lies below it.
bool at_or_below(const std::string &path, const std::string &top) {
    if (top == ".") return true;
    return path.compare(0, top.size(), top) == 0 &&
           (path.size() == top.size() || path[top.size()] == '/');
}

}  // namespace

void DirSnapshot::record(const std::string &path, int fd, struct stat *st) {
    bool settled = true;
    for (int tries = 0;; tries++) {
        int64_t wait = wait_needed(st->st_ctim);
        if (wait == 0) break;
        if (tries == kRecordTries || wait > kLongestWait) {
            settled = false;
            break;
        }
        struct timespec pause = {static_cast<time_t>(wait / kSecond),
                                 static_cast<long>(wait % kSecond)};
        nanosleep(&pause, nullptr);
        if (fstat(fd, st) != 0) {
            settled = false;
            break;
        }
    }
    dirs_.push_back({path, st->st_dev, st->st_ino, st->st_ctim, settled});
}

std::vector<std::string> DirSnapshot::changed(int root_fd) const {
    std::vector<std::string> paths;
    for (const Dir &dir : dirs_) {
        UniqueFd fd(open_dir_beneath(root_fd, dir.path.c_str()));
        struct stat st;
        if (!dir.settled || !fd.valid() || fstat(fd.get(), &st) != 0 || st.st_dev != dir.dev ||
            st.st_ino != dir.ino || st.st_ctim.tv_sec != dir.ctime.tv_sec ||
            st.st_ctim.tv_nsec != dir.ctime.tv_nsec) {
            paths.push_back(dir.path);
        }
    }
    return highest_paths(std::move(paths));
}

void DirSnapshot::forget(const std::vector<std::string> &paths) {
    auto gone = [&paths](const Dir &dir) {
        for (const std::string &top : paths) {
            if (at_or_below(dir.path, top)) return true;
        }
        return false;
    };
    dirs_.erase(std::remove_if(dirs_.begin(), dirs_.end(), gone), dirs_.end());
}

std::vector<std::string> highest_paths(std::vector<std::string> paths) {
    if (std::find(paths.begin(), paths.end(), ".") != paths.end()) return {"."};
    // Ordered component by component ("/" before any other byte), the
    // paths below a path follow it without a gap.
    auto before = [](const std::string &a, const std::string &b) {
        return std::lexicographical_compare(
            a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
                unsigned char ux = x == '/' ? 0 : static_cast<unsigned char>(x);
                unsigned char uy = y == '/' ? 0 : static_cast<unsigned char>(y);
                return ux < uy;
            });
    };
    std::sort(paths.begin(), paths.end(), before);
    std::vector<std::string> highest;
    for (std::string &path : paths) {
        if (highest.empty() || !at_or_below(path, highest.back()))
            highest.push_back(std::move(path));
    }
    return highest;
}
