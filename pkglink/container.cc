/*
 * Prepares one container for a run and undoes that preparation at the exit. prepare_container
 * takes the container lock, and read_container then fills the shared PkglinkRun from the container
 * control library: configuration path, VE_ROOT, VE_PRIVATE, mount status, layout and file-system
 * class. prepare_container then adds the OS template and mounts the container if it is not mounted
 * yet. finish_run relies on the mount status recorded here to decide whether to unmount, and then
 * releases the locks. exit_status_of folds the signed result codes into a process exit status.
 */
#include "pkglink/container.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/kqctl.h"
#include "src/container_conf.h"
#include "src/magic.h"
#include "support/config.h"
#include "support/fileutil.h"
#include "support/lock.h"
#include "support/message.h"

namespace {

// Gives the library's last error text, or an empty string when it reports none, so the messages
// below never pass a null pointer to %s.
const char *last_error_text() {
    const char *text = kqctl_get_last_error();
    return text != nullptr ? text : "";
}

// Steps 2 to 7 of the preparation: everything the container control
// library tells.  Returns 0 or the exit code; the caller releases locks.
int read_container(PkglinkRun *run) {
    ContainerConf conf(run->ctid);
    if (conf.path_cut()) {
        fprintf(stderr, "Configuration path of Container %d is too long\n", run->ctid);
        return kExitNoConfAccess;
    }
    run->conf_path = conf.path();
    const char *path = run->conf_path.c_str();

    int rc = 0;
    // load has three outcomes; on a parse failure it also sets rc, which becomes the exit code
    // exactly as the library left it.
    switch (conf.load(&rc)) {
        case ContainerConf::kOpenFailed:
            if (!quiet) fprintf(stderr, "kqctl_conf_open: %s\n", last_error_text());
            return kExitNoConfAccess;
        case ContainerConf::kParseFailed:
            if (!quiet) fprintf(stderr, "kqctl_conf_parse: %s\n", last_error_text());
            return rc;
        case ContainerConf::kLoaded:
            break;
    }
    if (conf.ve_root() == nullptr) {
        if (!quiet) fprintf(stderr, "Unable to read VE_ROOT from %s\n", path);
        return kExitNoRootPrivate;
    }
    if (conf.ve_private() == nullptr) {
        if (!quiet) fprintf(stderr, "Unable to read VE_PRIVATE from %s\n", path);
        return kExitNoRootPrivate;
    }
    // Room for the longest path formed below the root and private area.
    if (strlen(conf.ve_root()) >= kMaxPath || strlen(conf.ve_private()) + 3 >= kMaxPath) {
        fprintf(stderr, "VE_ROOT or VE_PRIVATE of %s is too long\n", path);
        return kExitNoRootPrivate;
    }
    run->ve_root = conf.ve_root();
    run->ve_private = conf.ve_private();

    bool mounted = false;
    rc = read_container_mounted(run->ctid, &mounted);
    if (rc != 0) {
        fprintf(stderr, "kqctl_get_env_status: %s\n", last_error_text());
        return rc;
    }
    run->mounted = mounted ? 1 : 0;

    run->layout = kqctl_env_layout_version(run->ve_private.c_str());
    // A negative layout is an error, and that value is returned as the exit code.
    if (run->layout < 0) {
        if (!quiet) fprintf(stderr, "Unable to detect Container %d layout!\n", run->ctid);
        return run->layout;
    }
    // The version is read from VE_PRIVATE before "/fs" is appended below. Only version 4 gives
    // class 2; every other value gives class 1, with a warning in verbose mode for any value other
    // than 3.
    int fs_version = fs_version_of_area(run->ve_private.c_str());
    if (fs_version == 4) {
        run->kqfs_class = 2;
    } else {
        run->kqfs_class = 1;
        if (fs_version != 3 && verbose != 0) {
            fprintf(stderr,
                    "WARNING: KQFS VERSION (%d) for Container %d is not supported\n"
                    "Files in COW area will not be cached!\n",
                    fs_version, run->ctid);
        }
    }
    // A non-zero layout keeps the files under VE_PRIVATE/fs; the +3 in the length check above
    // leaves room for these three characters.
    if (run->layout != 0) run->ve_private += "/fs";
    return 0;
}

}  // namespace

int run_kqctl(const char *verb, int ctid) {
    char command[256];
    snprintf(command, sizeof command, "%s --skiplock %s %d", kKqctlCommand, verb, ctid);
    // Flushes every output stream first, so messages this process has buffered appear before
    // anything the command prints.
    fflush(nullptr);
    return system(command);
}

int prepare_container(PkglinkRun *run) {
    // With --skiplock no lock is taken here, but every failure path still calls
    // unlock_all_containers.
    if (!run->skiplock && lock_container(run->ctid) != 0) {
        fprintf(stderr, "Failed to lock Container %d\n", run->ctid);
        return kExitLockFailed;
    }
    int rc = read_container(run);
    if (rc != 0) {
        // Releases the lock taken above; nothing has been mounted yet at this point.
        unlock_all_containers();
        return rc;
    }
    if (run->singlepackage) {
        run->ostemplate = "unimportant";
    } else {
        char name[kMaxPath] = "";
        if (readOsTemplate(run->conf_path.c_str(), name, sizeof name) != 0) {
            fprintf(stderr, "Unable to read OSTEMPLATE from configuration file for Container %d\n",
                    run->ctid);
            if (!run->force) {
                unlock_all_containers();
                return kExitNoOsTemplate;
            }
            // Under --force a missing OSTEMPLATE is only reported, and the run continues with
            // "unknown".
            snprintf(name, sizeof name, "%s", "unknown");
        }
        run->ostemplate = name;
    }
    // Only a container that was not mounted is mounted, so finish_run can restore the state that
    // was found. A failed mount is reported but does not stop the preparation.
    if (!run->test && !run->mounted && run_kqctl("mount", run->ctid) != 0) {
        fprintf(stderr, "Failed to mount Container %d\n", run->ctid);
    }
    run->prepared = true;
    return 0;
}

int finish_run(PkglinkRun *run, int code) {
    // run->mounted holds the state found before the run: a container mounted by prepare_container
    // is unmounted here, and one that was already mounted stays mounted.
    if (!run->test && !run->mounted && run_kqctl("umount", run->ctid) != 0) {
        fprintf(stderr, "Failed to unmount Container %d\n", run->ctid);
    }
    unlock_all_containers();
    return code;
}

int exit_status_of(int code) {
    // Examples: -1 gives 255, -6 gives 250, 32 stays 32, and 256 or -256 masks to 0 and so becomes
    // 1.
    int status = code & 0xFF;
    if (status == 0 && code != 0) status = 1;
    return status;
}
