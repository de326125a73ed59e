// The processing passes of a run.
#include "cache/kqcache.h"
#include "cache/spool.h"
#include "cache/summary.h"
#include "support/lock.h"
#include "support/message.h"

namespace {

void report_refusal(const Container *entry) {
    // Only entries whose refused flag is set produce the message.
    if (entry->refused) {
        tool_message(0,
                     "The cache database refused a change; Container %d is not processed further",
                     entry->ctid);
    }
}

}  // namespace

int process_containers() {
    // next_entry is shared between calls, so a later call only visits entries after those already
    // handled. The entry pointer is taken afresh on each pass.
    while (next_entry < static_cast<int>(container_table.size())) {
        Container *entry = &container_table[static_cast<size_t>(next_entry)];
        next_entry++;
        ContainerTally tally;
        // Without the global lock, every entry is spooled whatever its action. `continue` also
        // skips the per-entry unlock below.
        if (!global_lock_held) {
            spool_task(entry);
            tally.spooled();
            continue;
        }
        switch (entry->action) {
            case ACTION_NONE:
                tool_message(3, "Skip Container %d with action None!\n", entry->ctid);
                tally.skipped();
                break;
            case ACTION_DELETE:
                delete_container_cache(entry);
                report_refusal(entry);
                break;
            case ACTION_CLEAN:
                if (clean_container_cache(entry) != 0) tally.failed();
                break;
            case ACTION_CACHE:
                if (cache_container(entry) != 0) tally.failed();
                report_refusal(entry);
                // Only containers that were not mounted when the run read their status are
                // unmounted. A failed unmount counts as a failure for this container.
                if (!entry->mounted && umount_container(entry->ctid) != 0) {
                    tool_message(0, "Failed to UMOUNT Container %d\n", entry->ctid);
                    tally.failed();
                }
                break;
            case ACTION_CACHE_AREA:
                process_cache_area(entry);
                report_refusal(entry);
                break;
            default:
                tool_message(2, "Unknown action %d for Container %d\n", entry->action, entry->ctid);
                break;
        }
        // A refusal marks the container failed whatever its action.
        if (entry->refused) tally.failed();
        if (!entry->skip_lock) unlock_container(entry->ctid);
    }
    return 0;
}

// Any single refused entry makes this true, and finish_run then ends the run with the database
// status.
bool database_refused_change() {
    for (const Container &entry : container_table) {
        if (entry.refused) return true;
    }
    return false;
}
