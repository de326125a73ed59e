// Reading a container's configuration through the container control
// library (platform/kqctl.h): the path of its configuration file, VE_ROOT
// and VE_PRIVATE as configured, and whether it is mounted.
//
// Nothing is printed: each program reports a failed step in its own words,
// reading kqctl_get_last_error() while the ContainerConf is alive (the
// handle is closed only by its destructor).
#ifndef KQ_SRC_CONTAINER_CONF_H_
#define KQ_SRC_CONTAINER_CONF_H_

#include <string>

#include "platform/kqctl.h"

class ContainerConf {
  public:
    // Asks the library for the configuration path of container `ctid`.
    explicit ContainerConf(int ctid);
    ~ContainerConf();
    ContainerConf(const ContainerConf &) = delete;
    ContainerConf &operator=(const ContainerConf &) = delete;

    // The configuration file's path, at most 4095 bytes; path_cut() tells
    // that the library filled the whole buffer of 4096 bytes, so that the
    // path was cut.
    const std::string &path() const { return path_; }
    bool path_cut() const { return path_cut_; }

    enum Step { kLoaded, kOpenFailed, kParseFailed };

    // Opens and parses the file.  Returns kLoaded, or the step that failed;
    // after kParseFailed *parse_result holds the library's result.
    // REQUIRES: called once.
    Step load(int *parse_result);

    // VE_ROOT and VE_PRIVATE as parsed, or null when the file does not set
    // them.  Owned by this object.  REQUIRES: load() returned kLoaded.
    const char *ve_root() const { return handle_->ve_root; }
    const char *ve_private() const { return handle_->ve_private; }

  private:
    int ctid_;
    std::string path_;
    bool path_cut_ = false;
    kqctl_conf_handle *handle_ = nullptr;
};

// Whether container `ctid` is mounted, from the status record the library
// fills (at most 255 bytes).  Returns 0 and sets *mounted, or the
// library's non-zero result.
int read_container_mounted(int ctid, bool *mounted);

#endif  // KQ_SRC_CONTAINER_CONF_H_
