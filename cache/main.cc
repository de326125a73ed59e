// kqcache: moves files that containers share into the global cache area.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "cache/kqcache.h"
#include "cache/progress.h"
#include "cache/spool.h"
#include "cache/summary.h"
#include "cachedb/cachedb.h"
#include "support/alloc.h"
#include "support/config.h"
#include "support/lock.h"
#include "support/message.h"

namespace {

void release_global_lock() {
    if (global_lock_held) unlock_global();
    global_lock_held = 0;
}

// The global lock, the database and the containers of the run.  Returns
// 0, or the exit status after releasing what was taken.
int start_run() {
    int locked = lock_global();
    if (locked == 0) {
        global_lock_held = 1;
    } else if (!skip_lock) {
        // A lock this run could not write has had its cause printed.
        if (locked == -2)
            tool_message(0, "Another copy of kqcache seems to be running...\nPlease try later!");
        return kExitUsage;
    }
    // A run without the global lock only spools its requests: the database
    // is the holding run's, in the middle of its transaction.  The run
    // transaction holds the database's write lock before any file is
    // touched.
    if (global_lock_held && cachedbOpen() != 0) {
        release_global_lock();
        return kExitDatabase;
    }
    if (prepare_containers() != 0) {
        unlock_all_containers();
        release_global_lock();
        return kExitPrepare;
    }
    return 0;
}

// The work on the containers: two rounds, so that tasks spooled while the
// first one worked are done.
void work() {
    summary_counts_links = print_summary_wanted != 0;
    if (show_progress) progress_start(STDERR_FILENO);
    for (int round = 0; round < 2; round++) {
        run_spool();
        process_containers();
    }
    progress_finish();
}

// The end of a started run: the database committed, everything released,
// the summary printed.  Returns the exit status.
int finish_run() {
    SharedBytes bytes;
    if (global_lock_held && print_summary_wanted) bytes = read_shared_bytes();
    // What was recorded matches what was changed: it is committed also when
    // the database refused a change on the way, but such a run, like one
    // whose commit fails, does not end as a success.
    bool recorded = !database_refused_change();
    if (global_lock_held && cachedbClose() != 0) {
        recorded = false;
        bytes.known = false;
    }
    unlock_all_containers();
    release_global_lock();
    if (print_summary_wanted) print_summary(stdout, run_summary, bytes);
    if (!recorded) return kExitDatabase;
    return error_status && run_summary.failed() ? kExitFailures : kExitOk;
}

}  // namespace

int main(int argc, char **argv) {
    install_out_of_memory_handler();
#ifdef KQ_DB_LOCK_WAIT_SECONDS
    // The simulated variant's tests wait less for a held database.
    cachedbSetLockWait(KQ_DB_LOCK_WAIT_SECONDS);
#endif
    int status = parse_command_line(argc, argv);
    if (status >= 0) return status;
    status = readGlobalConfig();
    if (status != 0) return status;
    status = start_run();
    if (status != 0) return status;
    work();
    return finish_run();
}
