// Helpers shared by the end-to-end tests of the programs: a simulated host
// below a fresh temporary directory, a program run inside it, and the
// reading and writing of the host's files as the tests do it.
#ifndef KQ_TESTS_E2E_UTIL_H_
#define KQ_TESTS_E2E_UTIL_H_

#include <sys/types.h>

#include <string>
#include <vector>

#include "sim/host/host.h"
#include "testing/temp_dir.h"

namespace e2e {

// `size` bytes of a recognisable pattern that depends on `seed`.
std::string Pattern(size_t size, unsigned seed);

// A simulated host H = scratch()/h in a directory made with mkdtemp below
// /tmp (its name begins with `prefix`), removed with all it holds, without
// crossing mount points or following links, when the owner goes.
// ok() is false when the host could not be made.
class SimHost {
 public:
    explicit SimHost(const std::string &prefix);
    SimHost(const SimHost &) = delete;
    SimHost &operator=(const SimHost &) = delete;

    bool ok() const { return ok_; }
    const kqsim::Host &host() const { return host_; }
    // The temporary directory that holds the host.
    const std::string &scratch() const { return dir_.path(); }

    // Host path of container `id`'s entry at root-relative `rel`.
    std::string File(int id, const std::string &rel) const { return kqsim::files_dir(host_, id) + rel; }
    // Host path of an in-run path ("/kq/...").
    std::string Path(const std::string &view) const { return kqsim::host_path(host_, view); }

    // Runs `prefix` (a wrapper command, may be empty), then `program` with
    // `args`, inside the host.  A run that could not be started has
    // status -1 and the reason in `err`.
    kqsim::RunResult RunProgram(const std::string &program, const std::vector<std::string> &args,
                                const std::vector<std::string> &prefix = {}) const;
    // The host's command log, one line each.
    std::vector<std::string> Log() const;
    // The text of container `id`'s configuration file.
    std::string ConfText(int id) const;

 protected:
    kqsim::Host host_;
    bool ok_ = false;

 private:
    kqtest::TempDir dir_;
};

// The content of the regular file at `path` (a link is not followed);
// "" when it cannot be read.
std::string ReadFile(const std::string &path);
// Writes `content` to `path` with permission bits `mode`, making missing
// parent directories; false on failure (also when `path` is a link).
bool WriteFile(const std::string &path, const std::string &content, mode_t mode = 0644);
// The target of the symbolic link at `path`; "" when it is none.
std::string LinkTarget(const std::string &path);
// Names in directory `dir` but "." and "..", sorted; empty when it cannot
// be read.
std::vector<std::string> Names(const std::string &dir);

}  // namespace e2e

#endif  // KQ_TESTS_E2E_UTIL_H_
