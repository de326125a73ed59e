/*
 * Keeps the task spool. spool_task_in takes the spool lock, writes the one task file for the
 * entry's action and releases the lock on every path. run_spool_in runs only for the holder of the
 * global lock and reads the spool under the same lock. It appends each accepted task to
 * container_table as an entry with skip_lock set and deletes every file it meets. A delete task
 * first removes a pending cache-area task of its UUID, and a cache-area task is refused while a
 * delete task exists.
 */
#include "cache/spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "cache/caching.h"
#include "support/alloc.h"
#include "support/config.h"
#include "support/lock.h"
#include "support/message.h"
#include "support/regular_file.h"

namespace {

// Length of a UUID in its textual form; a task's suffix must start exactly this far into its name.
constexpr size_t kUuidLength = 36;
constexpr char kDeleteSuffix[] = ".delete";
constexpr char kCacheAreaSuffix[] = ".cachearea";

void report_spool_lock() {
    tool_message(1, "Lock of kqcache task's spool failed!\nCheck for locked up kqcache processes and "
                    "report incident to Maldrin!\n");
}

// Deletes a file of the spool that is not a task (an empty directory as
// well); says so when that fails.
void remove_spool_entry(int dirfd, const char *name, const std::string &path) {
    // unlinkat without flags fails with EISDIR on a directory on Linux. The retry with
    // AT_REMOVEDIR removes only an empty one, so a full one is reported with ENOTEMPTY. ENOENT
    // stays silent because the entry is gone anyway.
    if (unlinkat(dirfd, name, 0) == 0) return;
    if (errno == EISDIR && unlinkat(dirfd, name, AT_REMOVEDIR) == 0) return;
    if (errno != ENOENT) tool_message(1, "Unable to delete %s: %s", path.c_str(), strerror(errno));
}

bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Reads a cache-area task into `entry`; true when it is accepted (each
// refusal reported with its own message).
bool accept_cachearea(const std::string &path, Container *entry) {
    // O_NOFOLLOW and the regular-file check keep a link or FIFO at the task's name from being
    // read. not_regular tells that refusal apart from other open failures, which pass without a
    // message.
    bool not_regular = false;
    FILE *file =
        open_regular_stream(AT_FDCWD, path.c_str(), O_RDONLY | O_NOFOLLOW, 0, &not_regular);
    if (file == nullptr) {
        if (not_regular) tool_message(1, "%s is not a regular file", path.c_str());
        return false;
    }
    int ctid = 0;
    // Only the first integer is taken; content such as "not a number" leaves read at 0 and the
    // task is refused.
    int read = fscanf(file, "%d", &ctid);
    fclose(file);
    if (read != 1) {
        tool_message(1, "Unable to read VEID from %s\n", path.c_str());
        return false;
    }
    if (read_container_config(ctid, entry) != 0) {
        tool_message(1, "Unable to load Virtual Environment config for VEID %d (%s)\n", ctid, path.c_str());
        return false;
    }
    char uuid[kUuidFieldSize] = "";
    if (readUUID(entry->conf_path, uuid, sizeof uuid, 1) != 0 || uuid[0] == '\0') {
        tool_message(1, "Unable to read UUID from %s according to %s\n", entry->conf_path, path.c_str());
        return false;
    }
    // Only the first kUuidLength characters are compared with entry->uuid. A config that now gives
    // another UUID refuses the task, and the pass then deletes it as unexpected.
    if (strncmp(uuid, entry->uuid, kUuidLength) != 0) {
        tool_message(1, "VE%d was renamed: UUID %s from %s,\nwhile scheduled %s", ctid, uuid,
                     entry->conf_path, path.c_str());
        return false;
    }
    return true;
}

}  // namespace

// strstr finds the first occurrence, and ".cachearea" is searched only when ".delete" is absent.
// So "UUID.cachearea.delete" finds ".delete" at offset 46 and is no task. Only the dashes at
// offsets 8 and 13 are checked. uuid needs room for 37 bytes.
int spool_task_kind(const char *name, char *uuid) {
    int kind = kTaskDelete;
    const char *suffix = strstr(name, kDeleteSuffix);
    if (suffix == nullptr) {
        kind = kTaskCacheArea;
        suffix = strstr(name, kCacheAreaSuffix);
    }
    if (suffix == nullptr || static_cast<size_t>(suffix - name) != kUuidLength) return kTaskNone;
    if (name[8] != '-' || name[13] != '-') return kTaskNone;
    memcpy(uuid, name, kUuidLength);
    uuid[kUuidLength] = '\0';
    return kind;
}

int spool_delete_task_in(const char *spool_dir, const char *uuid) {
    std::string base = std::string(spool_dir) + "/" + uuid;
    std::string cachearea = base + kCacheAreaSuffix;
    std::string path = base + kDeleteSuffix;
    // A delete replaces a pending cache-area task; failure here, as when there is none, is
    // ignored.
    unlink(cachearea.c_str());
    int fd =
        open_regular_file(AT_FDCWD, path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0400);
    // kNotRegularFile means something other than a regular file holds the name, and it is left in
    // place.
    if (fd == kNotRegularFile) {
        tool_message(1, "%s is not a regular file", path.c_str());
        return -1;
    }
    if (fd < 0) {
        int err = errno;
        struct stat st;
        // errno is saved before lstat can change it. When the open fails but a regular file
        // already stands at the name (an earlier delete task), the task still counts as scheduled.
        if (err != EEXIST && !(lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))) {
            tool_message(1, "Unable to create %s: %s\n", path.c_str(), strerror(err));
            return -1;
        }
    } else {
        close(fd);
    }
    tool_message(3, "Destroy task scheduled: %s\n", path.c_str());
    return 0;
}

int spool_cachearea_task_in(const char *spool_dir, int ctid, const char *uuid) {
    std::string base = std::string(spool_dir) + "/" + uuid;
    std::string path = base + kCacheAreaSuffix;
    std::string pending = base + kDeleteSuffix;
    // Any entry at the delete name blocks the cache-area task with -1, a symbolic link included,
    // since lstat does not follow it.
    if (exists(pending)) {
        tool_message(1, "Unable to add %s - %s is already here.\n", path.c_str(), pending.c_str());
        return -1;
    }
    bool not_regular = false;
    FILE *file = open_regular_stream(AT_FDCWD, path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666, &not_regular);
    if (file == nullptr) {
        if (not_regular) {
            tool_message(1, "%s is not a regular file", path.c_str());
        } else {
            tool_message(1, "Unable to create %s: %s\n", path.c_str(), strerror(errno));
        }
        return -2;
    }
    bool written = fprintf(file, "%d\n", ctid) > 0;
    // fclose may change errno, so fprintf's errno is kept. The message gives fclose's error when
    // the write succeeded and the write's error otherwise. The half-made task is removed.
    int err = errno;
    if (fclose(file) != 0 || !written) {
        tool_message(1, "Unable to create %s: %s\n", path.c_str(), strerror(written ? errno : err));
        unlink(path.c_str());
        return -2;
    }
    tool_message(3, "Task to process Cache area was scheduled: %s\n", path.c_str());
    return 0;
}

int spool_task_in(const char *lock_dir, const char *spool_dir, const Container *entry) {
    int locked = lock_spool_in(lock_dir, spool_dir, "Add...");
    if (locked != 0) {
        report_spool_lock();
        return locked;
    }
    int result;
    // The default branch unlocks before reporting, so its -1 leaves no lock behind, as the other
    // two paths do.
    switch (entry->action) {
        case ACTION_DELETE:
            result = spool_delete_task_in(spool_dir, entry->uuid);
            break;
        case ACTION_CACHE_AREA:
            result = spool_cachearea_task_in(spool_dir, entry->ctid, entry->uuid);
            break;
        default:
            unlock_spool_in(lock_dir);
            tool_message(1, "Unable to spool task with sction %d yet (?)\n", entry->action);
            return -1;
    }
    unlock_spool_in(lock_dir);
    return result;
}

int run_spool_in(const char *lock_dir, const char *spool_dir) {
    // Without the global lock the spool is left untouched, and its tasks wait for the run that
    // holds the lock.
    if (!global_lock_held) return 0;
    int locked = lock_spool_in(lock_dir, spool_dir, "Processing...");
    if (locked != 0) {
        report_spool_lock();
        return locked;
    }
    DIR *dir = opendir(spool_dir);
    // A spool directory that cannot be opened yields no tasks: the function returns 0 with the
    // lock released.
    if (dir == nullptr) {
        exit_if_out_of_memory(errno);
        unlock_spool_in(lock_dir);
        return 0;
    }
    while (struct dirent *de = readdir(dir)) {
        const char *name = de->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
        std::string path = std::string(spool_dir) + "/" + name;
        char uuid[kUuidFieldSize];
        int kind = spool_task_kind(name, uuid);
        // A delete task is taken on its name alone, and its content is not read. The entry carries
        // ctid 0 and skip_lock 1, and its file is removed at once.
        if (kind == kTaskDelete) {
            Container entry = empty_container(0);
            snprintf(entry.uuid, sizeof entry.uuid, "%s", uuid);
            entry.action = ACTION_DELETE;
            entry.skip_lock = 1;
            container_table.push_back(entry);
            unlinkat(dirfd(dir), name, 0);
            tool_message(3, "Spool: will destroy VE with UUID %s\n", uuid);
            continue;
        }
        if (kind == kTaskCacheArea) {
            Container entry = empty_container(0);
            snprintf(entry.uuid, sizeof entry.uuid, "%s", uuid);
            entry.action = ACTION_CACHE_AREA;
            entry.skip_lock = 1;
            // A refused cache-area task falls through to the deletion below, so it is reported
            // twice: once with its reason and once as unexpected.
            if (accept_cachearea(path, &entry)) {
                container_table.push_back(entry);
                unlinkat(dirfd(dir), name, 0);
                tool_message(3, "Spool: will process cache area UUID %s for VE%d\n", uuid, entry.ctid);
                continue;
            }
        }
        // Every name that is not an accepted task, "." and ".." aside, is deleted here. So a pass
        // leaves only what cannot be removed.
        tool_message(2, "Unexpected file in spool directory: %s, ignoring and deleting...\n", name);
        remove_spool_entry(dirfd(dir), name, path);
    }
    closedir(dir);
    unlock_spool_in(lock_dir);
    return 0;
}

int spool_task(const Container *entry) { return spool_task_in(kLockDir, kSpoolDir, entry); }
int spool_delete_task(const char *uuid) { return spool_delete_task_in(kSpoolDir, uuid); }
int spool_cachearea_task(int ctid, const char *uuid) {
    return spool_cachearea_task_in(kSpoolDir, ctid, uuid);
}
int run_spool() { return run_spool_in(kLockDir, kSpoolDir); }
