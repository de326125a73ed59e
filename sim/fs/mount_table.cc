#include "sim/fs/mount_table.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <ctime>

#include "sim/kqctl/host_state.h"

namespace kqsim::fs {

namespace {

std::string collapse_slashes(const std::string &path) {
    std::string out;
    for (char c : path) {
        if (c == '/' && !out.empty() && out.back() == '/') continue;
        out.push_back(c);
    }
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

// True when `root` is `path` or a leading part of it ending at a slash;
// *rest gets what follows, without leading slashes.
bool under(const std::string &path, const std::string &root, std::string *rest) {
    if (root.empty() || path.compare(0, root.size(), root) != 0) return false;
    if (path.size() > root.size() && path[root.size()] != '/' && root != "/") return false;
    size_t start = root.size();
    while (start < path.size() && path[start] == '/') start++;
    *rest = path.substr(start);
    return true;
}

std::string canonical(const std::string &path) {
    char real[PATH_MAX];
    return realpath(path.c_str(), real) != nullptr ? real : "";
}

// True when the private area says "005.004" in its "VERSION" link.
bool uses_shortcuts(const std::string &host, const std::string &ve_private) {
    int layout = kqsim::state::layout_version(host, ve_private, nullptr);
    std::string link = kqsim::state::version_link_dir(ve_private, layout) + "/VERSION";
    char target[101];
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n < 0) return false;
    target[n] = '\0';
    return std::string(target) == "005.004";
}

// What a stat tells of the mount table file.
struct TableStamp {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    struct timespec mtime = {0, 0};
    struct timespec ctime = {0, 0};
};

TableStamp table_stamp(bool exists, const struct stat &st) {
    TableStamp s;
    s.exists = exists;
    if (!exists) return s;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.size = st.st_size;
    s.mtime = st.st_mtim;
    s.ctime = st.st_ctim;
    return s;
}

bool same_time(const struct timespec &a, const struct timespec &b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool same_stamp(const TableStamp &a, const TableStamp &b) {
    if (a.exists != b.exists) return false;
    return !a.exists || (a.dev == b.dev && a.ino == b.ino && a.size == b.size && same_time(a.mtime, b.mtime) &&
                         same_time(a.ctime, b.ctime));
}

// File times come from a coarse clock: a change made within one tick of
// the last one can leave size and times as they were.  A stamp is trusted
// only when the last change lies well before it was taken; any later
// change then shows in the change time (the inode number of a replaced
// file may come back, its change time cannot).
constexpr int64_t kSettledNs = 100 * 1000000;

bool settled(const TableStamp &s) {
    if (!s.exists) return true;
    struct timespec now;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
    int64_t age = (static_cast<int64_t>(now.tv_sec) - s.ctime.tv_sec) * 1000000000 + (now.tv_nsec - s.ctime.tv_nsec);
    return age > kSettledNs;
}

// The containers read last.  The platform does not let a mounted
// container's VE_ROOT or VE_PRIVATE change, so they stay valid while the
// mount table reads the same, provided every listed container was found.
// The cache holds a descriptor of each container's private root.
struct ContainerCache {
    bool valid = false;
    bool trusted = false;  // `stamp` is that of the text in `mounts` and settled
    std::string host;
    std::string mounts;
    TableStamp stamp;
    std::vector<SimContainer> containers;

    void close_roots() {
        for (SimContainer &c : containers) {
            if (c.root_fd >= 0) close(c.root_fd);
            c.root_fd = -1;
        }
    }
};

ContainerCache &container_cache() {
    static ContainerCache cache;
    return cache;
}

// Reads the configuration of every container that `mounts` lists.
void rebuild(ContainerCache *cache, const std::string &host, const std::string &mounts) {
    cache->close_roots();
    cache->containers.clear();
    std::vector<int> ids = kqsim::state::parse_mounted_ids(mounts);
    for (int id : ids) {
        kqsim::state::ConfValues values;
        if (kqsim::state::read_container_conf(host, id, &values, nullptr) != 0) continue;
        auto root = values.find("VE_ROOT");
        auto priv = values.find("VE_PRIVATE");
        if (root == values.end() || priv == values.end() || root->second.empty() ||
            priv->second.empty()) {
            continue;
        }
        SimContainer c;
        c.id = id;
        c.ve_root = root->second;
        c.ve_private = priv->second;
        c.root = kqsim::state::private_root(c.ve_private);
        c.ve_root_real = canonical(c.ve_root);
        c.shortcuts = uses_shortcuts(host, c.ve_private);
        c.root_fd = open(c.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        cache->containers.push_back(c);
    }
    cache->valid = cache->containers.size() == ids.size();
    cache->host = host;
    cache->mounts = mounts;
}

// Status of the host's mount table.  The host's state directory is held
// open, so that the stat walks one name instead of the host's whole path;
// when the table is not found through it (the directory was removed with
// its host), the path is used and the directory opened again.
int stat_mount_table(const std::string &host, struct stat *st) {
    static std::string dir_host;
    static int dir_fd = -1;
    if (dir_host != host) {
        if (dir_fd >= 0) close(dir_fd);
        dir_fd = open((host + "/sim").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        dir_host = host;
    }
    if (dir_fd >= 0 && fstatat(dir_fd, "mounts", st, 0) == 0) return 0;
    if (dir_fd >= 0 && errno != ENOENT) return -1;
    if (stat((host + "/sim/mounts").c_str(), st) != 0) return -1;
    if (dir_fd >= 0) close(dir_fd);
    dir_fd = open((host + "/sim").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    return 0;
}

}  // namespace

int sim_need_host() {
    std::string host;
    return kqsim::state::host_dir(&host, nullptr);
}

const std::vector<SimContainer> *sim_mounted_list() {
    std::string host;
    if (kqsim::state::host_dir(&host, nullptr) != 0) return nullptr;
    ContainerCache &cache = container_cache();
    const std::string path = host + "/sim/mounts";
    struct stat st;
    bool exists = stat_mount_table(host, &st) == 0;
    if (!exists && errno != ENOENT) return nullptr;
    TableStamp stamp = table_stamp(exists, st);
    bool same_host = cache.host == host;
    if (!(cache.valid && same_host && cache.trusted && same_stamp(cache.stamp, stamp))) {
        std::string mounts;
        if (exists && kqsim::state::read_text_file(path, &mounts) != 0) {
            if (errno != ENOENT) return nullptr;
            mounts.clear();
        }
        if (!(cache.valid && same_host && cache.mounts == mounts)) rebuild(&cache, host, mounts);
        // The stamp was taken before the reading: a change in between
        // shows as another stamp next time.
        cache.stamp = stamp;
        cache.trusted = settled(stamp);
    }
    for (SimContainer &c : cache.containers) {
        if (c.ve_root_real.empty()) c.ve_root_real = canonical(c.ve_root);
    }
    return &cache.containers;
}

int sim_mounted_containers(std::vector<SimContainer> *containers) {
    containers->clear();
    const std::vector<SimContainer> *list = sim_mounted_list();
    if (list == nullptr) return -1;
    *containers = *list;
    return 0;
}

int sim_mounted_container(int id, SimContainer *container) {
    const std::vector<SimContainer> *list = sim_mounted_list();
    if (list == nullptr) return -1;
    for (const SimContainer &c : *list) {
        if (c.id == id) {
            *container = c;
            return 0;
        }
    }
    errno = ENOTTY;
    return -1;
}

int sim_template_dir(std::string *dir) {
    static std::string cached_host, cached_dir;
    std::string host;
    if (kqsim::state::host_dir(&host, nullptr) != 0) return -1;
    if (host != cached_host) {
        if (kqsim::state::read_template_dir(host, &cached_dir, nullptr) != 0) return -1;
        cached_host = host;
    }
    *dir = cached_dir;
    return 0;
}

const SimContainer *sim_container_of_path(const std::vector<SimContainer> &containers,
                                          const std::string &path, std::string *rest) {
    std::string p = collapse_slashes(path);
    for (const SimContainer &c : containers) {
        if (under(p, collapse_slashes(c.ve_root), rest) || under(p, c.ve_root_real, rest)) return &c;
    }
    return nullptr;
}

int sim_area_path(const std::string &template_dir, const std::string &reference,
                  std::string *path) {
    if (reference.compare(0, 4, "////") != 0) {
        errno = EINVAL;
        return -1;
    }
    size_t start = 0;
    while (start <= reference.size()) {
        size_t end = reference.find('/', start);
        if (end == std::string::npos) end = reference.size();
        if (reference.compare(start, end - start, "..") == 0 && end - start == 2) {
            errno = EINVAL;
            return -1;
        }
        start = end + 1;
    }
    if (template_dir.size() + reference.size() >= PATH_MAX) {
        errno = ENAMETOOLONG;
        return -1;
    }
    *path = template_dir + reference;
    return 0;
}

}  // namespace kqsim::fs
