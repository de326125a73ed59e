/*
 * Finds the magic links of a private area and tallies them per cache. collect_cached_files drives
 * walk_private_area, passing each candidate link to examine_link and printing the running count;
 * examine_link classifies the target, groups hard-linked names by device and inode, stats the
 * cache copy and adds to the record's counts or its unresolved tally. print_statistics then
 * reports the records of the same CacheTable.
 */
#include "uncache/collect.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "support/fileutil.h"
#include "support/message.h"
#include "uncache/link_target.h"

namespace {

// perror's form for a path.
void report(const std::string &path, int err) {
    fprintf(stderr, "%s: %s\n", path.c_str(), strerror(err));
}

}  // namespace

int examine_link(const CollectContext &ctx, int dirfd, const char *name, const std::string &path,
                 const struct stat &st, CacheTable *table) {
    char buffer[kMaxPath];
    // readlinkat adds no terminating NUL, so the target is built from the returned length.
    ssize_t length = readlinkat(dirfd, name, buffer, sizeof buffer);
    if (length < 0) {
        report(path, errno);
        return -1;
    }
    // A result that fills the whole buffer may be cut short, so such a link is treated as
    // ordinary.
    if (static_cast<size_t>(length) >= sizeof buffer) return 0;  // longer than any cache link
    std::string target(buffer, static_cast<size_t>(length));
    std::string cache_name, cache_path;
    switch (classify_link_target(target, &cache_name, &cache_path)) {
        case LinkKind::kOrdinary:
            return 0;
        case LinkKind::kUnsafe: {
            fprintf(stderr, "Magic link %s leaves its cache directory (%s). Skipping...\n",
                    path.c_str(), target.c_str());
            // Not restored; but where it still leads into a cache, that
            // cache cannot be detached.
            std::string reached = cache_reached(target);
            // cache_reached gives the cache the target still leads into, or empty; that cache is
            // added only under add_caches, and its unresolved count keeps it attached.
            CacheRecord *record = reached.empty() ? nullptr : table->find(reached.c_str());
            if (record == nullptr && !reached.empty() && ctx.add_caches) {
                record = table->add(reached);
            }
            if (record != nullptr) record->unresolved++;
            return 0;
        }
        case LinkKind::kCacheLink:
            break;
    }
    CacheRecord *record = table->find(cache_name.c_str());
    if (record == nullptr) {
        // Links into caches not in the table are ignored unless add_caches is set.
        if (!ctx.add_caches) return 0;
        record = table->add(cache_name);
    }
    // Only an inode with several names can have been met before; a further name joins the first
    // entry's paths and is not counted again.
    if (st.st_nlink > 1) {
        auto known = record->by_inode.find({st.st_dev, st.st_ino});
        if (known != record->by_inode.end()) {
            record->files[known->second].paths.push_back(path);
            return 0;
        }
    }
    // For dir "/kq/template/kqcaches/c1" and cache_path "/gone" this is
    // "/kq/template/kqcaches/c1//gone".
    std::string copy = record->dir + "/" + cache_path;
    struct stat copy_st;
    int err = 0;
    // An empty dir, from a cache path that did not fit, is reported like a copy path that is too
    // long.
    if (record->dir.empty() || copy.size() >= kMaxPath) {
        err = ENAMETOOLONG;
    } else if (stat(copy.c_str(), &copy_st) != 0) {
        err = errno;
    } else if (!S_ISREG(copy_st.st_mode)) {
        // A copy that is a directory reports EISDIR; anything else that is not a regular file
        // reports EINVAL.
        err = S_ISDIR(copy_st.st_mode) ? EISDIR : EINVAL;
    }
    if (err != 0) {
        report(copy, err);
        fputs("Unable to stat file in kqcache!\n", stderr);
        record->unresolved++;
        return 0;
    }
    CachedFile file;
    file.paths.push_back(path);
    file.cache_path = cache_path;
    file.size = copy_st.st_size;
    file.link_status = st;
    // files.size() before the push_back is the index the new entry will get.
    if (st.st_nlink > 1) record->by_inode[{st.st_dev, st.st_ino}] = record->files.size();
    record->files.push_back(std::move(file));
    record->file_count++;
    record->total_size += copy_st.st_size;
    return 1;
}

WalkResult collect_cached_files(const CollectContext &ctx, CacheTable *table) {
    if (!quiet) {
        fprintf(stderr, "Processing Container %d\t", ctx.ctid);
        fflush(stderr);
    }
    return walk_private_area(
        ctx,
        [&ctx, table](int dirfd, const char *name, const std::string &path, const struct stat &st) {
            return examine_link(ctx, dirfd, name, path, st, table);
        },
        [&ctx](int found) {
            // The count printed is the number of new cached files so far, right-aligned in ten
            // columns.
            if (verbose < 1) return;
            fprintf(stderr, "\rProcessing Container %d\t%10d...", ctx.ctid, found);
            fflush(stderr);
        });
}

void print_statistics(int ctid, const CacheTable &table, int count) {
    if (quiet) return;
    fprintf(stderr, "\rContainer %d           \t%10d magic symlinks to convert\n", ctid, count);
    if (count <= 0) {
        fprintf(stderr, "\nFound no caches to detach Container %d from!\nExiting...\n", ctid);
        return;
    }
    fprintf(stderr, "\nContainer %d will be detached from next caches:\n", ctid);
    fprintf(stderr, "%-40s\tSize\n", "Cache name");
    for (const CacheRecord *record : table.records()) {
        // Up to 8192 bytes the size is printed in bytes; above that in whole KiB, truncated: 14000
        // bytes prints as 13K.
        if (record->total_size <= 8192) {
            fprintf(stderr, "%-40s\t%ld\n", record->name.c_str(),
                    static_cast<long>(record->total_size));
        } else {
            fprintf(stderr, "%-40s\t%ldK\n", record->name.c_str(),
                    static_cast<long>(record->total_size / 1024));
        }
    }
    // Verbose level 2 and up prints the quota reminder; otherwise two newlines end the report.
    if (verbose >= 2) {
        fprintf(stderr,
                "\nBe sure that Container %d has sufficient free disk quota to hold these file "
                "sizes.\n",
                ctid);
    } else {
        fputs("\n\n", stderr);
    }
}
