// Helpers of the kquncache end-to-end tests: a fresh simulated host per
// case with containers whose files are linked into named caches, running
// the simulated kquncache inside it, and the texts the program prints.
#ifndef KQ_TESTS_UNCACHE_E2E_UTIL_H_
#define KQ_TESTS_UNCACHE_E2E_UTIL_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "sim/host/host.h"
#include "support/fd.h"
#include "tests/e2e_util.h"

namespace uncache_e2e {

// A file of a container and of the caches that hold it.
struct FileSpec {
    std::string path;  // root-relative
    std::string content;
    uid_t uid = 0;
    gid_t gid = 0;
    time_t mtime = 1100000000;  // access time: mtime - 100
};

using e2e::Pattern;

// A simulated host in a temporary directory, removed at the end.
class TestHost : public e2e::SimHost {
  public:
    TestHost() : SimHost("kquncache-e2e") {}

    // Adds container `id` (layout 4); mounted when asked.
    bool AddContainer(int id, bool mounted = false,
                      const std::vector<std::string> &extra_lines = {});
    // Writes the files into container `id` with owner, mode 0644 and times.
    bool WriteFiles(int id, const std::vector<FileSpec> &files);
    // Writes the files' contents into named cache `cache` (made if missing).
    bool WriteCache(const std::string &cache, const std::vector<FileSpec> &files);
    // Links container `id` to `cache`; returns the number of links made.
    int Attach(int id, const std::string &cache);
    // Adds a hard link `path` to the entry at `existing` (root-relative).
    bool HardLink(int id, const std::string &existing, const std::string &path);

    // Runs "kquncache ARGS..." inside the host (prefix: a wrapper command
    // placed before it, such as the kill harness).
    kqsim::RunResult Run(const std::vector<std::string> &args,
                         const std::vector<std::string> &prefix = {}) const;

    bool SetConfText(int id, const std::string &text);
};

// The standard files of container 102: /f1 (1000 bytes), /f2 (3000 bytes,
// owner 500:501) and /f3 (10000 bytes, owner 7:8), with distinct times.
std::vector<FileSpec> StandardFiles();

// Container 102 with the standard files linked into cache c1, /f2 also
// named /sub/f2b and /sub/f2c, and /sub/keep of its own; the command log
// is empty.  Mounted when asked.
bool StandardContainer(TestHost *h, bool mounted = false);

// "file:CONTENT-SIZE:OK|DIFF", "link:TARGET", "missing" or "other" for
// the entry at `path` of container `id`, compared with `content`.
std::string Entry(const TestHost &h, int id, const std::string &path, const std::string &content);
// Moves the entry `name` of the root of container `id` below `levels`
// nested directories of 250 characters each (a path longer than 4096 bytes
// from 17 levels on).  Returns the innermost directory, invalid on
// failure; *path gets its path as the program names it
// ("/kq/private/ID/root/...").  The tree is removed with
// uncachetest::RemoveTree(h.File(id, ""), DeepName()).
UniqueFd BuryDeep(const TestHost &h, int id, const std::string &name, int levels,
                  std::string *path);
std::string DeepName();
// Entry for the entry `name` of the directory `dirfd`, which a path may
// not reach: "file:SIZE:OK|DIFF", "link:TARGET" or "missing".
std::string EntryAt(int dirfd, const std::string &name, const std::string &content);
// lstat of the container's entry.
struct stat Stat(const TestHost &h, int id, const std::string &path);
// Names of the directory `rel` of container `id`, sorted.
std::vector<std::string> Names(const TestHost &h, int id, const std::string &rel);
// The KQCACHE lines of a configuration text.
std::vector<std::string> KqcacheLines(const std::string &conf);

// Texts of the program.
std::string Usage();
std::string Optimize(int ctid);
std::string Walk(int ctid, const std::vector<int> &counts);
// The statistics for `count` files with rows {name, size text}.
std::string Stats(int ctid, int count,
                  const std::vector<std::pair<std::string, std::string>> &rows);
std::string Mounted(int ctid);
// The lines of the command log for a stopped run.
std::vector<std::string> StoppedLog(int ctid);

}  // namespace uncache_e2e

#endif  // KQ_TESTS_UNCACHE_E2E_UTIL_H_
