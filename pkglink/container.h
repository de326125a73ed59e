// Preparing the container of a kqpkglink run, and the exit routine.
#ifndef KQ_PKGLINK_CONTAINER_H_
#define KQ_PKGLINK_CONTAINER_H_

#include "pkglink/run.h"

// Exit codes of the preparation.
inline constexpr int kExitNoConfAccess = -1;  // kqctl_conf_open failed
inline constexpr int kExitNoRootPrivate = -2;  // VE_ROOT or VE_PRIVATE missing or too long
inline constexpr int kExitLockFailed = -5;
inline constexpr int kExitNoOsTemplate = -6;

// Prepares container run->ctid: container lock (unless skiplock), the
// configuration through the container control library (conf_path,
// ve_root, ve_private), status (mounted), layout, file-system class, OS
// template ("unimportant" in single-package mode, "unknown" when missing
// under --force), and the mount command unless test or mounted.  Returns 0
// (run->prepared set), or the exit code; on failure every container lock
// taken is released again and nothing is mounted.
int prepare_container(PkglinkRun *run);

// Runs "/usr/sbin/kqctl --skiplock VERB ctid" through the shell; returns
// its status (non-zero on any failure).
int run_kqctl(const char *verb, int ctid);

// The exit routine: unless test or mounted, unmounts the container ("Failed
// to unmount Container %d\n" on failure); releases every container lock of
// the process.  Returns `code` for main to exit with.
// REQUIRES: run->prepared.
int finish_run(PkglinkRun *run, int code);

// Exit status for a run result: the code modulo 256; a non-zero code that
// is a multiple of 256 gives 1, so that a failure never reads as success.
int exit_status_of(int code);

#endif  // KQ_PKGLINK_CONTAINER_H_
