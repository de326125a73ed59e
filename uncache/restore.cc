/*
 * Restores each cache record of a container and rewrites its KQCACHE configuration line.
 * restore_caches reads the line with readStripCaches, which also gives the descriptor later used
 * to append to and install the new configuration. Each record is restored by the mounted or the
 * stopped procedure, a cache with unresolved links stays attached, and one walk of the private
 * area then keeps attached any cache that is still linked. The names of the detached caches are
 * cut from the list, the line is appended unless nothing is left to list, and the file is renamed
 * into place last.
 */
#include "uncache/restore.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "support/config.h"
#include "uncache/links_left.h"

void remove_cache_word(std::string *list, const std::string &name) {
    // An empty name would match at every position, so it changes nothing.
    if (name.empty()) return;
    size_t at = 0;
    while ((at = list->find(name, at)) != std::string::npos) {
        size_t end = at + name.size();
        // A match counts only as a whole word. With list "ab a" and name "a", the hit at 0 is
        // followed by 'b' and skipped, and the one at 3 is erased, which leaves "ab ".
        bool starts = at == 0 || (*list)[at - 1] == ' ';
        bool ends = end == list->size() || (*list)[end] == ' ';
        if (starts && ends) {
            // Only the name is erased, not a space, so leftover spaces can make the list blank
            // without making it empty; restore_caches tests for that.
            list->erase(at, name.size());
            return;
        }
        at++;
    }
}

std::string kqcache_line(const std::string &list, bool had_line) {
    return std::string(had_line ? "" : "\n") + "KQCACHE=\"" + list + "\"\n";
}

namespace {

// Checks the caches about to be detached whose files were restored: one
// that a complete walk of the private area does not show free of links
// stays attached (its `detached` entry becomes false), after a message
// naming the first link left or saying that the walk was not complete.
void keep_caches_still_linked(const RestoreContext &ctx, const std::vector<CacheRecord *> &records,
                              std::vector<bool> *detached) {
    // A set, so a single walk answers for every cache that needs checking.
    std::set<std::string> check;
    for (size_t i = 0; i < records.size(); i++) {
        // Caches that already failed, or that had no restored files, are not checked.
        if ((*detached)[i] && !records[i]->files.empty()) check.insert(records[i]->name);
    }
    if (check.empty()) return;
    CollectContext walk;
    walk.ctid = ctx.ctid;
    walk.private_root = ctx.private_root;
    walk.root_fd = ctx.root_fd;
    walk.root_error = EBADF;
    LinksLeft left = find_links_left(walk, check);
    for (size_t i = 0; i < records.size(); i++) {
        const std::string &name = records[i]->name;
        if (!(*detached)[i] || check.count(name) == 0) continue;
        auto link = left.first_link.find(name);
        if (link != left.first_link.end()) {
            fprintf(stderr, "Link %s into cache %s is still in place!\n", link->second.c_str(),
                    name.c_str());
        } else if (left.unreadable > 0) {
            fprintf(stderr, "Unable to check that no link into cache %s is left!\n", name.c_str());
        } else {
            // Neither a link nor an unread part was found, so the cache stays detached.
            continue;
        }
        fprintf(stderr, "Failed to detach from cache %s!\n", name.c_str());
        (*detached)[i] = false;
    }
}

}  // namespace

int restore_caches(const RestoreContext &ctx, const CacheTable &table) {
    char *value = nullptr;
    int fd = -1;
    // A failure here ends the run with its status before anything is restored.
    int rc = readStripCaches(ctx.ctid, &value, &fd);
    if (rc != 0) return rc;
    // A null value means there was no KQCACHE line, and the list then starts empty.
    bool had_line = value != nullptr;
    std::string list = had_line ? value : "";
    free(value);

    int result = 0;
    const std::vector<CacheRecord *> records = table.records();
    // Every cache starts out detached. The mounted procedure never clears this itself; only the
    // checks below do.
    std::vector<bool> detached(records.size(), true);
    for (size_t i = 0; i < records.size(); i++) {
        CacheRecord *record = records[i];
        if (ctx.mounted) {
            restore_mounted(ctx, record);
        } else {
            detached[i] = restore_stopped(ctx, record) == 0;
        }
        if (detached[i] && record->unresolved > 0) {
            // Links into the cache remain whose copies were not found.
            fprintf(stderr, "Failed to detach from cache %s!\n", record->name.c_str());
            detached[i] = false;
        }
    }
    // Runs once, after every cache has been restored, and checks all of them in one walk.
    keep_caches_still_linked(ctx, records, &detached);
    for (size_t i = 0; i < records.size(); i++) {
        if (detached[i]) {
            remove_cache_word(&list, records[i]->name);
        } else {
            result = 1;
        }
    }
    // The line is written unless --all detached every cache, or unless the list holds only spaces
    // or nothing. Skipping the write leaves the new configuration without a KQCACHE line.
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
    // The new file is installed only after every write has succeeded. A failure here returns 4
    // even when every cache was detached.
    if (renameTempFile(ctx.ctid, fd, nullptr, 0) != 0) result = kExitKqcacheWrite;
    return result;
}

int fail_unresolved(const CacheTable &table) {
    int result = 0;
    // Every failing record gets its own message, so all of them are reported before 1 is returned.
    for (const CacheRecord *record : table.records()) {
        if (record->unresolved == 0) continue;
        fprintf(stderr, "Failed to detach from cache %s!\n", record->name.c_str());
        result = 1;
    }
    return result;
}
