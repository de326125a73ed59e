// kqcache: the run-wide settings, the container table and the run driver,
// the container walks and the actions.
//
// One run: options and container words; the template directory; the
// global lock; the cache database with its run transaction; every named
// container prepared (lock, configuration, mount, UUID); a spool pass and a
// processing pass, twice; commit; locks released.  Only main() decides the
// exit status; everything here returns codes.
//
// Per-container and per-file problems are reported through tool_message
// (support/message.h) and skipped: they never change the run's status.
#ifndef KQ_CACHE_KQCACHE_H_
#define KQ_CACHE_KQCACHE_H_

#include <getopt.h>

#include <cstddef>
#include <vector>

#include "support/fileutil.h"
#include "support/host_paths.h"

// Actions, stored per container and printed in messages.
enum : int {
    ACTION_NONE = 0,        // skipped
    ACTION_DELETE = 1,      // -d: cache directory and rows removed
    ACTION_CLEAN = 2,       // -C: cache directory cleaned against the container
    ACTION_CACHE = 3,       // default: private area walked and cached
    ACTION_CACHE_AREA = 4,  // -r: cache directory registered
};

// Exit statuses of the program.
enum : int {
    kExitOk = 0,
    kExitUsage = 1,           // bad options, two actions, global lock taken
    kExitPrepare = 3,         // a container could not be prepared
    kExitObsolete = 31,       // -n or -t
    kExitSizeLimit = 32,      // -s not a number from 0 to 2147483647
    kExitNoContainer = 34,    // no container word, or one that names none
    kExitFailures = 12,       // --error-status: the run completed, but files
                              // or containers failed
    kExitOneContainer = 255,  // delete/clean without exactly one container
    kExitDatabase = 255,      // the database cannot be opened (also: held by
                              // another process), refused a change of the
                              // run, or the final commit failed
};

// ---- Run-wide settings (set by the option parser) ----

extern int action_mode;       // 0 until an action option; then 1..4
extern int size_limit;        // files of more bytes than this are candidates
extern int skip_lock;         // --skiplock
extern int global_lock_held;  // this run holds "/kq/lock/kqcache.lck"
extern std::vector<int> ctid_list;  // containers named, in order, repeats kept
extern int print_summary_wanted;    // --print-summary: figures on standard output
extern int error_status;            // --error-status: kExitFailures after failures
extern int show_progress;           // --progress: progress line on a terminal

inline constexpr size_t kUuidFieldSize = 40;

// ---- The container table ----

struct Container {
    int ctid;
    int uid;                        // uuids.id in the database
    char conf_path[kMaxPath];
    char ve_root[kMaxPath];
    char ve_private[kMaxPath];      // "/fs" appended for layouts other than 0
    char uuid[kUuidFieldSize];      // 36 characters, or empty
    int kqfs_class;                 // 0 unsupported, 1 KQFS v3, 2 KQFS v4
    int layout;
    int mounted;                    // nonzero: mounted before the run
    int action;
    int skip_lock;                  // nonzero: no container lock held
    int refused;                    // nonzero: the database refused a change
                                    // for it; no further file of it changed
};

// Entries in order: the containers of ctid_list, then those of the spool.
// The table only grows; pointers into it are valid until the next append.
extern std::vector<Container> container_table;
// First entry that no processing pass has handled.
extern int next_entry;

// A zeroed record with the given ID.
Container empty_container(int ctid);

// ---- Command line (options.cc) ----

// Parses the options and container words into the settings above.  Returns
// -1 when the run is to go on, otherwise the exit status (messages and the
// usage text already printed).
int parse_command_line(int argc, char **argv);

// The usage text, with `program` for its "%s", on standard error.
void print_usage(const char *program);

// The table of long options that parse_command_line gives getopt_long,
// ended by an entry whose name is null.
const struct option *long_options();

// ---- Preparation (prepare.cc) and processing passes (process.cc) ----

// Fills `entry` from the configuration and status of container `ctid`
// (entry->action must be set: it decides how a bad layout is treated).
// Returns 0; -1 the configuration cannot be opened; -2 VE_ROOT or
// VE_PRIVATE missing (or too long); the library's code when parsing or the
// status query fails; the negative layout for the clean and cache actions.
int read_container_config(int ctid, Container *entry);

// Builds the table from ctid_list: locks, configuration, mount for the
// cache action, UUID.  Returns 0, or 1 at the first container that fails
// (its message printed), after unmounting the containers that this call
// mounted (in the order they were mounted; "Failed to UMOUNT Container %d\n"
// when that fails); the caller then releases the locks and ends the run
// with kExitPrepare.  A run without the global lock mounts nothing: its
// entries only go to the spool, which refuses the cache action.
int prepare_containers();

// One processing pass over the entries from next_entry to the end: each is
// spooled (no global lock) or given to its action; a container that the run
// mounted is unmounted after its walk.  An entry whose action the database
// refused a change is reported at level 0 ("The cache database refused a
// change; Container %d is not processed further").  Each entry is counted
// in the run's summary (cache/summary.h): failed when its private area
// could not be walked, its clean failed, it could not be unmounted or the
// database refused a change for it.  Returns 0.
int process_containers();

// True when the database refused a change for any entry of the table.
bool database_refused_change();

// "/usr/sbin/kqctl --skiplock mount|umount ID" through the shell.  0 when
// the command exited with status 0.
int mount_container(int ctid);
int umount_container(int ctid);

// ---- Walks and actions (container_walk.cc, area_actions.cc, clean.cc) ----

// A tree whose directories are walked: the descriptor of its root and the
// length of the root's path, so that the part of a walked path after it is
// the path below the root ("" or beginning with "/").
struct WalkRoot {
    int fd;  // -1 when the root could not be opened
    size_t prefix_length;
};

// Each walks one directory `dir` (a path below root) and pushes its
// subdirectories on the directory stack.  Symbolic links are never
// followed; directories are opened through root.fd.  The private walks
// hand candidates to cache_private_file and return the files counted;
// walk_cache_source hands every regular file to register_cache_file.  A
// walk stops when the database refuses to record a file (entry->refused
// is then set).
int walk_private_v3(Container *entry, const WalkRoot &root, const char *dir);
int walk_private_v4(Container *entry, const WalkRoot &root, const char *dir);
int walk_cache_source(Container *entry, const WalkRoot &root, const char *dir, const char *source,
                      int source_id);

// The actions.  cache_container returns 0, or 1 when the private area
// could not be walked; the others' results are not used by the processing
// pass.  When the database refuses a change, each sets entry->refused and
// changes no further file of the container: the cache and cache-area
// actions stop their walks (the file at hand is left as it was), the
// delete action keeps the container's cache directory.
int cache_container(Container *entry);         // 3
int process_cache_area(Container *entry);      // 4
int delete_container_cache(Container *entry);  // 1

// The clean action (2): removes from the container's "___" directory the
// files that no link of its private area names any more, and their rows.
// Returns 0, or 4 when a walk failed, a file could not be deleted or the
// private area kept changing while it was walked (cache/clean.h).
int clean_container_cache(Container *entry);

#endif  // KQ_CACHE_KQCACHE_H_
