/*
 * Implements ContainerConf and the status query. The constructor fetches the configuration path
 * into a zeroed buffer and notes when it was cut. load() opens and parses that file, keeping the
 * handle until the destructor closes it. read_container_mounted() takes the mounted bit from the
 * library's status record.
 */
#include "src/container_conf.h"

#include <cerrno>
#include <cstring>

#include "support/alloc.h"
#include "support/fileutil.h"

ContainerConf::ContainerConf(int ctid) : ctid_(ctid) {
    char buffer[kMaxPath];
    memset(buffer, 0, sizeof buffer);
    kqctl_get_env_conf_path(ctid, buffer, static_cast<int>(sizeof buffer));
    // The buffer was zeroed, so a non-NUL last byte means the library filled all of it; forcing
    // NUL keeps path_ at kMaxPath - 1 bytes or fewer.
    if (buffer[sizeof buffer - 1] != '\0') {
        buffer[sizeof buffer - 1] = '\0';
        path_cut_ = true;
    }
    path_ = buffer;
}

ContainerConf::~ContainerConf() {
    if (handle_ != nullptr) kqctl_conf_close(handle_);
}

ContainerConf::Step ContainerConf::load(int *parse_result) {
    // errno is cleared before each call, so exit_if_out_of_memory() sees only what that call set.
    errno = 0;
    handle_ = kqctl_conf_open(path_.c_str(), 0);
    if (handle_ == nullptr) {
        exit_if_out_of_memory(errno);  // the library's allocation failed
        return kOpenFailed;
    }
    errno = 0;
    int rc = kqctl_conf_parse(ctid_, handle_);
    if (rc != 0) {
        exit_if_out_of_memory(errno);
        *parse_result = rc;
        return kParseFailed;
    }
    return kLoaded;
}

int read_container_mounted(int ctid, bool *mounted) {
    // The library fills at most 255 bytes; its first word holds the bits.
    union {
        kqctl_env_status status;
        char bytes[256];
    } status;
    // Zeroed, so bits the library leaves unwritten read as 0, not mounted.
    memset(&status, 0, sizeof status);
    int rc = kqctl_get_env_status(ctid, &status, 255);
    if (rc != 0) return rc;
    *mounted = (status.status.mask & KQCTL_ENV_STATUS_MOUNTED) != 0;
    return 0;
}
