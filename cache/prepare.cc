// Preparing the containers of a run: configuration, locks, mount, UUID.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cache/caching.h"
#include "cache/kqcache.h"
#include "platform/kqctl.h"
#include "src/container_conf.h"
#include "src/magic.h"
#include "support/config.h"
#include "support/lock.h"
#include "support/message.h"

namespace {

// The containers that a preparation mounted: unmounted again, in the order
// they were mounted, unless the preparation succeeded.
class RunMounts {
  public:
    RunMounts() = default;
    // Every early return from prepare_containers runs this destructor, undoing only the mounts
    // made by that call. A failed unmount is reported and the rest are still tried.
    ~RunMounts() {
        if (kept_) return;
        for (int ctid : mounted_) {
            if (umount_container(ctid) != 0)
                tool_message(0, "Failed to UMOUNT Container %d\n", ctid);
        }
    }
    RunMounts(const RunMounts &) = delete;
    RunMounts &operator=(const RunMounts &) = delete;
    // Called only after a mount has succeeded, so containers that were already mounted are never
    // unmounted here.
    void add(int ctid) { mounted_.push_back(ctid); }
    // The containers stay mounted: the processing passes unmount them.
    void keep() { kept_ = true; }

  private:
    std::vector<int> mounted_;
    bool kept_ = false;
};

// Copies a configured path into a record field, leaving room for "/fs".
bool copy_conf_path(char *field, const char *value) {
    // sizeof "/fs" is 4, three characters plus the terminator. A value is accepted only if its
    // length plus 4 fits in kMaxPath, which leaves room for the strcat in read_container_config.
    size_t length = strlen(value);
    if (length + sizeof "/fs" > kMaxPath) return false;
    memcpy(field, value, length + 1);
    return true;
}

bool cleans_or_caches(const Container *entry) {
    return entry->action == ACTION_CLEAN || entry->action == ACTION_CACHE;
}

int run_kqctl(const char *verb, int ctid) {
    char command[kMaxPath];
    // The command always carries --skiplock and is cut to kMaxPath by snprintf.
    snprintf(command, sizeof command, "%s --skiplock %s %d", kKqctlCommand, verb, ctid);
    // Any status other than 0 from system, including failure to start the shell, becomes 1.
    return system(command) == 0 ? 0 : 1;
}

// Takes the UUID of a prepared entry; 0, or 1 after the message.
int prepare_uuid(Container *entry) {
    // Only the cache action may write a UUID; the other actions read it only. An empty UUID
    // passes, and only a non-empty one must satisfy uuid_usable.
    int read_only = entry->action == ACTION_CACHE ? 0 : 1;
    if (readUUID(entry->conf_path, entry->uuid, sizeof entry->uuid, read_only) != 0 ||
        (entry->uuid[0] != '\0' && !uuid_usable(entry->uuid))) {
        tool_message(0, "Unable to get/set UUID for Container %d\n", entry->ctid);
        return 1;
    }
    return 0;
}

}  // namespace

int mount_container(int ctid) { return run_kqctl("mount", ctid); }
int umount_container(int ctid) { return run_kqctl("umount", ctid); }

int read_container_config(int ctid, Container *entry) {
    // The fields are reset first, so an early return leaves known values in them.
    entry->ctid = ctid;
    entry->conf_path[0] = '\0';
    entry->layout = 0;
    entry->kqfs_class = 0;
    ContainerConf conf(ctid);
    // The path is copied before loading so that the error messages below can name the file.
    memcpy(entry->conf_path, conf.path().c_str(), conf.path().size() + 1);
    int result = 0;
    // The codes this function can return: -1 when the file cannot be opened, the parser's own
    // result when parsing fails, and -2 when VE_ROOT or VE_PRIVATE is missing or too long.
    switch (conf.load(&result)) {
        case ContainerConf::kOpenFailed:
            tool_message(1, "kqctl_conf_open: %s\n", kqctl_get_last_error());
            return -1;
        case ContainerConf::kParseFailed:
            tool_message(1, "kqctl_conf_parse: %s\n", kqctl_get_last_error());
            return result;
        case ContainerConf::kLoaded:
            break;
    }
    if (conf.ve_root() == nullptr || !copy_conf_path(entry->ve_root, conf.ve_root())) {
        tool_message(1, "Unable to read VE_ROOT from %s\n", entry->conf_path);
        return -2;
    }
    if (conf.ve_private() == nullptr || !copy_conf_path(entry->ve_private, conf.ve_private())) {
        tool_message(1, "Unable to read VE_PRIVATE from %s\n", entry->conf_path);
        return -2;
    }
    bool mounted = false;
    result = read_container_mounted(ctid, &mounted);
    if (result != 0) {
        tool_message(1, "kqctl_get_env_status: %s\n", kqctl_get_last_error());
        return result;
    }
    entry->mounted = mounted ? 1 : 0;

    entry->layout = kqctl_env_layout_version(entry->ve_private);
    // An undetectable layout is fatal only for clean and cache. Other actions return 0 with the
    // negative layout and kqfs_class 0.
    if (entry->layout < 0) {
        tool_message(1, "Unable to detect Container %d layout!\n", ctid);
        return cleans_or_caches(entry) ? entry->layout : 0;
    }
    // Layouts above 4 turn clean and cache into ACTION_NONE. Other actions keep their action but
    // get no KQFS class and no "/fs" suffix.
    if (entry->layout > 4) {
        tool_message(2, "WARNING: Unsupported layout (%d) for Container %d, skipping...\n", entry->layout, ctid);
        if (cleans_or_caches(entry)) entry->action = ACTION_NONE;
        return 0;
    }
    // Version 3 gives class 1 and version 4 gives class 2. Any other version leaves class 0.
    int version = fs_version_of_area(entry->ve_private);
    if (version == 3) {
        entry->kqfs_class = 1;
    } else if (version == 4) {
        entry->kqfs_class = 2;
    } else {
        tool_message(2, "WARNING: KQFS VERSION (%d) for Container %d is not supported\nFiles in COW area will "
                        "not be cached!\n", version, ctid);
    }
    // Layout 0 keeps VE_PRIVATE as configured. Any other layout appends "/fs", so "/p/101" becomes
    // "/p/101/fs", within the room copy_conf_path kept.
    if (entry->layout != 0) strcat(entry->ve_private, "/fs");
    return 0;
}

int prepare_containers() {
    // Reserving first means push_back never reallocates during the loop, so the Container pointer
    // taken after each push stays valid.
    container_table.clear();
    container_table.reserve(ctid_list.size());
    RunMounts mounts;
    for (int ctid : ctid_list) {
        container_table.push_back(empty_container(ctid));
        Container *entry = &container_table.back();
        entry->action = action_mode;
        entry->skip_lock = skip_lock;
        // Locks are taken in ctid_list order. If a later step fails, locks already taken stay held
        // until start_run calls unlock_all_containers.
        if (!entry->skip_lock && lock_container(ctid) != 0) {
            tool_message(0, "Failed to lock Container %d\n", ctid);
            return 1;
        }
        if (read_container_config(ctid, entry) != 0) return 1;
        // A run without the global lock only spools, and the spool refuses
        // the cache action: it has nothing to mount.
        if (entry->action == ACTION_CACHE && !entry->mounted && global_lock_held) {
            if (mount_container(ctid) != 0) {
                tool_message(0, "Failed to mount Container %d\n", ctid);
                return 1;
            }
            mounts.add(ctid);
        }
        if (prepare_uuid(entry) != 0) return 1;
        // Entries other than cache that have no UUID become ACTION_NONE and release their
        // container lock at once.
        if (entry->action != ACTION_CACHE && entry->uuid[0] == '\0') {
            entry->action = ACTION_NONE;
            if (!entry->skip_lock) unlock_container(ctid);
        }
    }
    // This is reached only when every container is prepared. The mounts stay for the processing
    // pass, which unmounts the entries not mounted before the run.
    mounts.keep();
    return 0;
}
