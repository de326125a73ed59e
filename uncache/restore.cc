#include "uncache/restore.h"

#include <cstdio>
#include <cstdlib>

#include "support/config.h"

void remove_cache_word(std::string *list, const std::string &name) {
    if (name.empty()) return;
    size_t at = 0;
    while ((at = list->find(name, at)) != std::string::npos) {
        size_t end = at + name.size();
        bool starts = at == 0 || (*list)[at - 1] == ' ';
        bool ends = end == list->size() || (*list)[end] == ' ';
        if (starts && ends) {
            list->erase(at, name.size());
            return;
        }
        at++;
    }
}

std::string kqcache_line(const std::string &list, bool had_line) {
    return std::string(had_line ? "" : "\n") + "KQCACHE=\"" + list + "\"\n";
}

int restore_caches(const RestoreContext &ctx, const CacheTable &table) {
    char *value = nullptr;
    int fd = -1;
    int rc = readStripCaches(ctx.ctid, &value, &fd);
    if (rc != 0) return rc;
    bool had_line = value != nullptr;
    std::string list = had_line ? value : "";
    free(value);

    int result = 0;
    for (CacheRecord *record : table.records()) {
        bool detached = true;
        if (ctx.mounted) {
            restore_mounted(ctx, record);
        } else {
            detached = restore_stopped(ctx, record) == 0;
        }
        if (detached && record->unresolved > 0) {
            // Links into the cache remain whose copies were not found.
            fprintf(stderr, "Failed to detach from cache %s!\n", record->name.c_str());
            detached = false;
        }
        if (detached) {
            remove_cache_word(&list, record->name);
        } else {
            result = 1;
        }
    }
    if (!(ctx.all && result == 0) && list.find_first_not_of(' ') != std::string::npos) {
        std::string line = kqcache_line(list, had_line);
        if (appendConfigLine(fd, line.c_str()) != 0) {
            fprintf(stderr, "Failed to update ve.conf for Container %d. No space on device?\n",
                    ctx.ctid);
            fprintf(stderr, "Correct KQCACHE line should be: %s\n", line.c_str());
            // A partly written line would spoil the file: keep the old one,
            // which still names every cache that remains attached.
            removeTempFile(ctx.ctid, fd);
            return kExitKqcacheWrite;
        }
    }
    if (renameTempFile(ctx.ctid, fd, nullptr, 0) != 0) result = kExitKqcacheWrite;
    return result;
}

int fail_unresolved(const CacheTable &table) {
    int result = 0;
    for (const CacheRecord *record : table.records()) {
        if (record->unresolved == 0) continue;
        fprintf(stderr, "Failed to detach from cache %s!\n", record->name.c_str());
        result = 1;
    }
    return result;
}
