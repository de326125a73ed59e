// kquncache: detaches one container from named caches.
//
// Run order: options; template area; container lock; KQCACHE read and the
// caches chosen; VE_ROOT and VE_PRIVATE; mounted or stopped; quota on,
// private area optimised, quota read; the private area walked for links
// into the chosen caches; statistics; quota test; files restored cache by
// cache; KQCACHE rewritten; quota off, unlock, exit.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "support/alloc.h"
#include "support/beneath.h"
#include "support/config.h"
#include "support/fd.h"
#include "support/fileutil.h"
#include "support/lock.h"
#include "support/message.h"
#include "uncache/cache_table.h"
#include "uncache/collect.h"
#include "uncache/options.h"
#include "uncache/quota.h"
#include "uncache/restore.h"
#include "uncache/select.h"
#include "uncache/summary.h"
#include "uncache/temp_record.h"

namespace {

constexpr int kExitDetachFailed = 1;
constexpr int kExitLockOrConfig = 3;
constexpr int kExitReadConfig = 7;

struct Run {
    UncacheOptions options;
    std::string kqcache;  // KQCACHE value as read before the run
    bool has_kqcache = false;
    std::string ve_root, ve_private, private_root;
    int mounted = 0;
    QuotaFigures quota;
    // Set once the private area was walked: what the summary reports.
    const CacheTable *table = nullptr;
    int unreadable = 0;
    bool restore_ran = false;
};

// The end of a run from the quota step on.  After the walk it prints the
// summary (--print-summary) and turns a success with failed links into
// kExitFailures (--error-status).  Returns the exit status.
int finish(const Run &run, int code) {
    if (!run.options.test && !run.mounted) quota_off(run.options.ctid);
    if (run.table != nullptr) {
        UncacheFigures figures = count_figures(*run.table, run.unreadable, run.restore_ran);
        if (run.options.print_summary) print_figures(stdout, figures);
        if (code == 0 && run.options.error_status && figures.failed()) code = kExitFailures;
    }
    unlock_all_containers();
    return code;
}

// Steps before anything is touched: lock, cache choice, container paths
// and mount state.  Returns 0, or the exit status; the caller then
// releases the locks and runs no quota command.
int configure(Run *run) {
    const int ctid = run->options.ctid;
    if (lock_container(ctid) != 0) {
        fprintf(stderr, "Failed to lock Container %d\n", ctid);
        return kExitLockOrConfig;
    }
    char *value = nullptr;
    if (readStripCaches(ctid, &value, nullptr) != 0) return kExitReadConfig;
    run->has_kqcache = value != nullptr;
    if (value != nullptr) run->kqcache = value;
    free(value);
    int rc = choose_caches(ctid, run->has_kqcache ? run->kqcache.c_str() : nullptr, &run->options);
    if (rc == 0) rc = check_cache_dirs(run->options.names, run->options.force);
    if (rc != 0) return rc;

    char root[kMaxPath], priv[kMaxPath];
    rc = readVeRootPrivate(ctid, root, sizeof root, priv, sizeof priv);
    if (rc >= 1 && rc <= 3) {
        fprintf(stderr, "Unable to read VE_PRIVATE and/or VE_ROOT from %s\n", root);
        return kExitLockOrConfig;
    }
    if (rc != 0) {
        fprintf(stderr, "Unable to read configuration for Container %d from %s.\n", ctid, root);
        return kExitLockOrConfig;
    }
    run->ve_root = root;
    run->ve_private = priv;
    run->private_root = run->ve_private + "/root";
    if (run->private_root.size() >= kMaxPath) {
        fprintf(stderr, "%s: %s\n", run->private_root.c_str(), strerror(ENAMETOOLONG));
        return kExitLockOrConfig;
    }
    if (platform_is_container_root(root, &run->mounted) != 0) {
        perror(root);
        return kExitLockOrConfig;
    }
    if (!run->mounted) return 0;
    if (run->options.test) {
        fprintf(stderr,
                "Container %d is mounted.\nSince it is impossible to optimize private areas for "
                "mounted "
                "Containers\nstatistics for it could be inaccurate!\n",
                ctid);
    } else {
        fprintf(stderr,
                "Container %d is mounted.\nSome cached files will be moved into cow area.\n", ctid);
    }
    return 0;
}

// The record of the temporary files of a restore of container `ctid`.
std::string temp_record_path(int ctid) {
    return std::string(kLockDir) + "/" + std::to_string(ctid) + ".uncache";
}

// Quota on, optimisation, the temporary files of an interrupted run
// removed (so that the quota read does not count them), quota read.
// Returns 0, or the exit status for finish.
int prepare(Run *run, TempRecord *temps) {
    const UncacheOptions &o = run->options;
    if (!o.test && !run->mounted) quota_on(o.ctid);
    if (!o.skipoptimize && !run->mounted) {
        int rc = optimize_private_area(o.ctid, template_dir, run->ve_private);
        if (rc != 0) return rc;
    }
    if (!o.test && !run->mounted) {
        // An unreadable private root is reported by the walk.
        UniqueFd root(open_tree_root(run->private_root.c_str()));
        if (root.valid()) temps->remove_leftovers(root.get(), run->private_root);
    }
    return read_quota(o.ctid, &run->quota);
}

// Whether a run that found no cached file still has to drop chosen caches
// from KQCACHE (a cache with links whose copies were not found stays).
bool kqcache_needs_update(const Run &run) {
    if (!run.has_kqcache) return false;
    if (run.options.all) return true;
    for (const std::string &name : run.options.names) {
        if (wordInList(run.kqcache.c_str(), name.c_str())) return true;
    }
    return false;
}

// The walk of the private area into `table`, the statistics, the quota
// test and the restore.  Returns the exit status for finish.
int detach(Run *run, TempRecord *temps, CacheTable *table) {
    const UncacheOptions &o = run->options;
    for (const std::string &name : o.names) table->add(name);
    UniqueFd root_fd(open_tree_root(run->private_root.c_str()));
    CollectContext collect;
    collect.ctid = o.ctid;
    collect.private_root = run->private_root;
    collect.root_fd = root_fd.get();
    collect.root_error = root_fd.valid() ? 0 : errno;
    collect.add_caches = o.all && o.force;
    WalkResult walk = collect_cached_files(collect, table);
    run->table = table;
    run->unreadable = walk.unreadable;
    if (walk.unreadable > 0) {
        // Links may hide in what was not read: no statistics, no cache
        // detached, KQCACHE left as it is.
        fprintf(stderr,
                "\nUnable to read the whole private area of Container %d!\nNo cache is "
                "detached. Aborting...\n",
                o.ctid);
        return kExitDetachFailed;
    }
    const int count = walk.found;
    print_statistics(o.ctid, *table, count);

    int rc = test_quota(o.ctid, run->quota, table->total_size(), o.noquota);
    if (rc != 0) return rc;
    if (o.test) return 0;
    if (count <= 0 && !kqcache_needs_update(*run)) return fail_unresolved(*table);

    RestoreContext restore;
    restore.ctid = o.ctid;
    restore.ve_root = run->ve_root;
    restore.ve_private = run->ve_private;
    restore.private_root = run->private_root;
    restore.root_fd = root_fd.get();
    restore.all = o.all;
    restore.mounted = run->mounted;
    restore.temps = temps;
    run->restore_ran = true;
    return restore_caches(restore, *table);
}

}  // namespace

int main(int argc, char **argv) {
    install_out_of_memory_handler();
    Run run;
    int rc = parse_command_line(argc, argv, &run.options);
    if (rc >= 0) return rc;
    rc = readGlobalConfig();
    if (rc != 0) return rc;
    rc = configure(&run);
    if (rc != 0) {
        unlock_all_containers();
        return rc;
    }
    TempRecord temps(temp_record_path(run.options.ctid));
    rc = prepare(&run, &temps);
    if (rc != 0) return finish(run, rc);
    CacheTable table;
    rc = detach(&run, &temps, &table);
    return finish(run, rc);
}
