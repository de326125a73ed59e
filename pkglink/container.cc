#include "pkglink/container.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/kqctl.h"
#include "src/magic.h"
#include "support/config.h"
#include "support/fileutil.h"
#include "support/lock.h"
#include "support/message.h"

namespace {

struct ConfCloser {
    void operator()(kqctl_conf_handle *h) const { kqctl_conf_close(h); }
};
using ConfHandle = std::unique_ptr<kqctl_conf_handle, ConfCloser>;

const char *last_error_text() {
    const char *text = kqctl_get_last_error();
    return text != nullptr ? text : "";
}

// Steps 2 to 7 of the preparation: everything the container control
// library tells.  Returns 0 or the exit code; the caller releases locks.
int read_container(PkglinkRun *run) {
    char conf[kMaxPath];
    memset(conf, 0, sizeof conf);
    kqctl_get_env_conf_path(run->ctid, conf, sizeof conf);
    if (conf[sizeof conf - 1] != '\0') {
        conf[sizeof conf - 1] = '\0';
        fprintf(stderr, "Configuration path of Container %d is too long\n", run->ctid);
        return kExitNoConfAccess;
    }
    run->conf_path = conf;

    ConfHandle handle(kqctl_conf_open(conf, 0));
    if (!handle) {
        if (!quiet) fprintf(stderr, "kqctl_conf_open: %s\n", last_error_text());
        return kExitNoConfAccess;
    }
    int rc = kqctl_conf_parse(run->ctid, handle.get());
    if (rc != 0) {
        if (!quiet) fprintf(stderr, "kqctl_conf_parse: %s\n", last_error_text());
        return rc;
    }
    if (handle->ve_root == nullptr) {
        if (!quiet) fprintf(stderr, "Unable to read VE_ROOT from %s\n", conf);
        return kExitNoRootPrivate;
    }
    if (handle->ve_private == nullptr) {
        if (!quiet) fprintf(stderr, "Unable to read VE_PRIVATE from %s\n", conf);
        return kExitNoRootPrivate;
    }
    // Room for the longest path formed below the root and private area.
    if (strlen(handle->ve_root) >= kMaxPath || strlen(handle->ve_private) + 3 >= kMaxPath) {
        fprintf(stderr, "VE_ROOT or VE_PRIVATE of %s is too long\n", conf);
        return kExitNoRootPrivate;
    }
    run->ve_root = handle->ve_root;
    run->ve_private = handle->ve_private;

    // The library fills at most 255 bytes; its first word holds the bits.
    union {
        kqctl_env_status status;
        char bytes[256];
    } status;
    memset(&status, 0, sizeof status);
    rc = kqctl_get_env_status(run->ctid, &status, 255);
    if (rc != 0) {
        fprintf(stderr, "kqctl_get_env_status: %s\n", last_error_text());
        return rc;
    }
    run->mounted = (status.status.mask & KQCTL_ENV_STATUS_MOUNTED) != 0;

    run->layout = kqctl_env_layout_version(run->ve_private.c_str());
    if (run->layout < 0) {
        if (!quiet) fprintf(stderr, "Unable to detect Container %d layout!\n", run->ctid);
        return run->layout;
    }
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
    if (run->layout != 0) run->ve_private += "/fs";
    return 0;
}

}  // namespace

int run_kqctl(const char *verb, int ctid) {
    char command[256];
    snprintf(command, sizeof command, "%s --skiplock %s %d", kKqctlCommand, verb, ctid);
    fflush(nullptr);
    return system(command);
}

int prepare_container(PkglinkRun *run) {
    if (!run->skiplock && lock_container(run->ctid) != 0) {
        fprintf(stderr, "Failed to lock Container %d\n", run->ctid);
        return kExitLockFailed;
    }
    int rc = read_container(run);
    if (rc != 0) {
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
            snprintf(name, sizeof name, "%s", "unknown");
        }
        run->ostemplate = name;
    }
    if (!run->test && !run->mounted && run_kqctl("mount", run->ctid) != 0) {
        fprintf(stderr, "Failed to mount Container %d\n", run->ctid);
    }
    run->prepared = true;
    return 0;
}

int finish_run(PkglinkRun *run, int code) {
    if (!run->test && !run->mounted && run_kqctl("umount", run->ctid) != 0) {
        fprintf(stderr, "Failed to unmount Container %d\n", run->ctid);
    }
    unlock_all_containers();
    return code;
}

int exit_status_of(int code) {
    int status = code & 0xFF;
    if (status == 0 && code != 0) status = 1;
    return status;
}
