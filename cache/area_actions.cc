// The cache-area and delete actions: a container's directory of the cache
// area registered, or removed with the container's rows.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "cache/caching.h"
#include "cache/kqcache.h"
#include "support/beneath.h"
#include "cachedb/cachedb.h"
#include "support/config.h"
#include "support/fd.h"
#include "support/message.h"
#include "support/stacks.h"

namespace {

// Pushes the names of the subdirectories of the open directory `fd` on the
// name stack; false when it cannot be read.
bool collect_sources(int fd) {
    int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    DIR *dir = own < 0 ? nullptr : fdopendir(own);
    if (dir == nullptr) {
        if (own >= 0) close(own);
        return false;
    }
    while (struct dirent *de = readdir(dir)) {
        if (strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0) continue;
        struct stat st;
        if (fstatat(fd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
            pushName(de->d_name);
        }
    }
    closedir(dir);
    return true;
}

// Walks the source directory `name` of the container directory `area`.
void walk_source(Container *entry, int area_fd, const char *area, const char *name, int source_id) {
    char path[kMaxPath];
    if (!format_path(path, "%s/%s", area, name)) return;
    UniqueFd fd(open_beneath(area_fd, name, O_RDONLY | O_DIRECTORY));
    WalkRoot root{fd.get(), strlen(path)};
    pushDir(path);
    while (char *dir = popDir()) {
        if (!entry->refused) walk_cache_source(entry, root, dir, name, source_id);
        free(dir);
    }
}

}  // namespace

int process_cache_area(Container *entry) {
    // Without its row no file of the container can be recorded.
    if (cachedbUpdateUUID(entry->ctid, entry->uuid, &entry->uid) != 0) {
        entry->refused = 1;
        return 0;
    }
    char area[kMaxPath];
    if (!uuid_usable(entry->uuid) || !format_path(area, "%s/vc/%s", template_dir, entry->uuid)) return 0;
    tool_message(2, "Processing vc %s(%d Container)", entry->uuid, entry->ctid);
    // The temporary link of register_cache_file, left by an interrupted run.
    char temp[kMaxPath];
    if (format_path(temp, "%s/temp.link", area)) unlink(temp);
    UniqueFd area_fd(open_tree_root(area));
    if (!area_fd.valid() || !collect_sources(area_fd.get())) {
        tool_message(3, "Unable to open %s directory - skipping\n", area);
        return 0;
    }
    while (char *name = popName()) {
        int source_id = 0;
        if (entry->refused) {
            // The remaining names are only taken off the stack.
        } else if (cachedbGetSourceId(name, &source_id) != 0) {
            tool_message(2, "Skipping vc %s(Container %d) subdirctory %s\n", entry->uuid, entry->ctid, name);
        } else {
            tool_message(2, "Processing vc %s(Container %d) subdirctory %s\n", entry->uuid, entry->ctid, name);
            walk_source(entry, area_fd.get(), area, name, source_id);
        }
        free(name);
    }
    return 0;
}

int delete_container_cache(Container *entry) {
    if (entry->uuid[0] == '\0' || !uuid_usable(entry->uuid)) return 0;
    char area[kMaxPath];
    if (!format_path(area, "%s/vc/%s", template_dir, entry->uuid)) return 0;
    // The rows go first: a directory whose rows the database keeps is kept.
    RecordUnit records;
    if (!records.ok() || cachedbDeleteVPS(entry->uuid) != 0 || !records.keep()) {
        entry->refused = 1;
        return 0;
    }
    removeTree(area);
    return 0;
}
