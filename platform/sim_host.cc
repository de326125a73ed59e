/*
 * Finds the simulated host's mounted containers and maps paths and references onto them.
 * sim_mounted_containers reads the host's sim/mounts text, then each listed container's config for
 * VE_ROOT and VE_PRIVATE, and builds entries holding the private root, the canonical VE_ROOT and
 * whether the private area's VERSION link selects shortcuts; the list is cached against the host
 * directory and the mounts text. sim_container_of_path matches a path against the slash-collapsed
 * or the canonical VE_ROOT of each container. sim_area_path joins a "////" reference to the
 * template directory after refusing any ".." component.
 */
#include "platform/sim_host.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "sim/kqctl/host_state.h"

namespace {

// Squeezes runs of slashes and drops trailing ones except a lone "/": "//a///b/" gives "/a/b".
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
    // Root "/" is let through here, since "/x" has no slash after the one-character root.
    if (path.size() > root.size() && path[root.size()] != '/' && root != "/") return false;
    // Leading slashes of the remainder are skipped: "/r/ve//x" under "/r/ve" gives rest "x".
    size_t start = root.size();
    while (start < path.size() && path[start] == '/') start++;
    *rest = path.substr(start);
    return true;
}

// Gives an empty string when realpath fails, for example when VE_ROOT does not exist; under()
// never matches an empty root.
std::string canonical(const std::string &path) {
    char real[PATH_MAX];
    return realpath(path.c_str(), real) != nullptr ? real : "";
}

// True when the private area says "005.004" in its "VERSION" link.
bool uses_shortcuts(const std::string &host, const std::string &ve_private) {
    // The layout decides the directory that holds the VERSION link, beside fs or inside it.
    int layout = simstate::layout_version(host, ve_private, nullptr);
    std::string link = simstate::version_link_dir(ve_private, layout) + "/VERSION";
    char target[101];
    // One byte is kept for the terminator; the exact comparison below rejects any other text, such
    // as "005.0040".
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n < 0) return false;
    target[n] = '\0';
    return std::string(target) == "005.004";
}

// The containers read last.  The platform does not let a mounted
// container's VE_ROOT or VE_PRIVATE change, so they stay valid while the
// mount table reads the same, provided every listed container was found.
struct ContainerCache {
    // valid is false when some listed container could not be read, so the next call reads
    // everything again instead of reusing a partial list.
    bool valid = false;
    std::string host;
    std::string mounts;
    std::vector<SimContainer> containers;
};

ContainerCache &container_cache() {
    static ContainerCache cache;
    return cache;
}

}  // namespace

int sim_need_host() {
    std::string host;
    return simstate::host_dir(&host, nullptr);
}

int sim_mounted_containers(std::vector<SimContainer> *containers) {
    containers->clear();
    std::string host;
    if (simstate::host_dir(&host, nullptr) != 0) return -1;
    std::string mounts;
    // A missing mounts file means no container is mounted; any other read error fails the call.
    if (simstate::read_text_file(host + "/sim/mounts", &mounts) != 0) {
        if (errno != ENOENT) return -1;
        mounts.clear();
    }
    ContainerCache &cache = container_cache();
    if (cache.valid && cache.host == host && cache.mounts == mounts) {
        // On a hit, a canonical VE_ROOT that was empty (realpath failed when the cache was filled)
        // is retried and stored back into the cache.
        for (SimContainer &c : cache.containers) {
            if (c.ve_root_real.empty()) c.ve_root_real = canonical(c.ve_root);
        }
        *containers = cache.containers;
        return 0;
    }
    std::vector<int> ids = simstate::parse_mounted_ids(mounts);
    for (int id : ids) {
        simstate::ConfValues values;
        // Containers with an unreadable config or an empty or missing VE_ROOT or VE_PRIVATE are
        // skipped; they leave the cache invalid below.
        if (simstate::read_container_conf(host, id, &values, nullptr) != 0) continue;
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
        c.root = simstate::private_root(c.ve_private);
        c.ve_root_real = canonical(c.ve_root);
        c.shortcuts = uses_shortcuts(host, c.ve_private);
        containers->push_back(c);
    }
    // Valid only when every listed id produced an entry: three ids with two read gives a cache
    // that is refilled next time.
    cache = ContainerCache{containers->size() == ids.size(), host, mounts, *containers};
    return 0;
}

int sim_mounted_container(int id, SimContainer *container) {
    std::vector<SimContainer> containers;
    if (sim_mounted_containers(&containers) != 0) return -1;
    for (const SimContainer &c : containers) {
        if (c.id == id) {
            *container = c;
            return 0;
        }
    }
    // ENOTTY, the same errno sim_resolve_fd gives a descriptor outside every mounted container.
    errno = ENOTTY;
    return -1;
}

int sim_template_dir(std::string *dir) {
    // Function statics keyed by the host directory; the template directory is read again only when
    // the host changes, and a failed read leaves both unchanged.
    static std::string cached_host, cached_dir;
    std::string host;
    if (simstate::host_dir(&host, nullptr) != 0) return -1;
    if (host != cached_host) {
        if (simstate::read_template_dir(host, &cached_dir, nullptr) != 0) return -1;
        cached_host = host;
    }
    *dir = cached_dir;
    return 0;
}

const SimContainer *sim_container_of_path(const std::vector<SimContainer> &containers,
                                          const std::string &path, std::string *rest) {
    std::string p = collapse_slashes(path);
    for (const SimContainer &c : containers) {
        // The first container whose collapsed VE_ROOT or canonical VE_ROOT covers the path wins,
        // so a path through a symlinked VE_ROOT and one through its real location both match.
        if (under(p, collapse_slashes(c.ve_root), rest) || under(p, c.ve_root_real, rest)) return &c;
    }
    return nullptr;
}

int sim_area_path(const std::string &template_dir, const std::string &reference,
                  std::string *path) {
    // compare on a shorter reference also fails, so "", "/" and "///x" are refused with EINVAL.
    if (reference.compare(0, 4, "////") != 0) {
        errno = EINVAL;
        return -1;
    }
    size_t start = 0;
    // Walks every slash-separated component, the empty ones of "////" included; start reaches size
    // + 1 after the last component, which ends the loop.
    while (start <= reference.size()) {
        size_t end = reference.find('/', start);
        if (end == std::string::npos) end = reference.size();
        // Only a component of exactly ".." is refused: "////vc/../../f" fails, "////vc/.../f" and
        // "////vc/a../f" pass.
        if (reference.compare(start, end - start, "..") == 0 && end - start == 2) {
            errno = EINVAL;
            return -1;
        }
        start = end + 1;
    }
    // The reference keeps its leading slashes: template "/t" and "////vc/U/f" give "/t////vc/U/f",
    // which path lookup treats as "/t/vc/U/f".
    if (template_dir.size() + reference.size() >= PATH_MAX) {
        errno = ENAMETOOLONG;
        return -1;
    }
    *path = template_dir + reference;
    return 0;
}
