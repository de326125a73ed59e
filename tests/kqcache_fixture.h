// Helpers of the kqcache end-to-end tests: a fresh simulated host per case,
// the simulated kqcache run inside it, the state of private areas, cache
// area and cache.db as the tests compare it, and the program's texts.
#ifndef KQ_TESTS_KQCACHE_FIXTURE_H_
#define KQ_TESTS_KQCACHE_FIXTURE_H_

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "sim/host/host.h"
#include "tests/e2e_util.h"

namespace kqcache_e2e {

// `size` bytes of a pattern that depends on `seed`.
std::string Bytes(size_t size, unsigned seed);

struct ContainerOpts {
    int layout = 4;
    std::string fs = "005.004";  // "VERSION" target; "" = no link
    bool mounted = false;
    bool with_uuid = true;
    std::string name;
    std::string uuid;  // "" = a new random one

    ContainerOpts &Layout(int l) { layout = l; return *this; }
    ContainerOpts &Fs(const std::string &v) { fs = v; return *this; }
    ContainerOpts &Mounted() { mounted = true; return *this; }
    ContainerOpts &NoUuid() { with_uuid = false; return *this; }
    ContainerOpts &Name(const std::string &n) { name = n; return *this; }
    ContainerOpts &Uuid(const std::string &u) { uuid = u; return *this; }
};

// A simulated host below a temporary directory, removed with it at the end.
class TestHost : public e2e::SimHost {
 public:
    TestHost() : SimHost("kqcache-e2e") {}

    // Adds a container; returns its UUID ("" without one or on failure).
    std::string Add(int id, const ContainerOpts &opts = {});
    // Writes a regular file (mode 0644, parents made) at root-relative
    // `rel` of each container.
    bool Write(const std::vector<int> &ids, const std::string &rel, const std::string &content) const;

    // Host path of the cache file of `rel` in the container directory
    // `uuid` of the cache area.
    std::string Area(const std::string &uuid, const std::string &rel, const std::string &source = "___") const;
    std::string Uuid(int id) const;

    // Runs "kqcache ARGS..." inside the host, after `prefix` (a wrapper).
    kqsim::RunResult Run(const std::vector<std::string> &args, const std::vector<std::string> &prefix = {}) const;
    std::vector<int> Mounts() const;
    // Writes "/kq/lock/NAME" as a lock of process `pid`.
    bool WriteLock(const std::string &name, long pid, const std::string &word = "running") const;
    // Names in the spool directory, sorted.
    std::vector<std::string> Spool() const;
};

// The link text of a container's own cached file.
std::string LinkText(const std::string &uuid, const std::string &rel);

// The container's entry at `rel` compared with `content`: "file" (regular,
// same content), "file:differs", "shortcut:TEXT" / "symlink:TEXT" (a magic
// entry whose area file holds the content), "shortcut:TEXT:bad" /
// "symlink:TEXT:bad" (area file missing or different), "missing", "other".
std::string Entry(const TestHost &h, int id, const std::string &rel, const std::string &content);

using e2e::ReadFile;
using e2e::WriteFile;
bool Exists(const std::string &path);  // lstat
bool SameFile(const std::string &a, const std::string &b);
// Regular files below `dir` by path relative to it ("/a/b"), sorted.
std::vector<std::string> Files(const std::string &dir);

// ---- cache.db (H/kq/template/vc/cache.db), through the SQLite library ----

// Rows of `sql`, columns joined by "|"; {"ERROR: ..."} when the database
// cannot be opened or the query fails.
std::vector<std::string> Query(const TestHost &h, const std::string &sql);
// Every use: "PATH|SIZE|MD5|CTID|SOURCE", sorted.
std::vector<std::string> Uses(const TestHost &h);
// The use row expected for a file of `content` at `rel`.
std::string Use(const std::string &rel, const std::string &content, int ctid, const std::string &source = "___");

// MD5 texts computed by md5sum(1): of `content`; of every regular file
// below `dir` by path relative to it.
std::string Md5(const std::string &content);
std::map<std::string, std::string> Md5Tree(const std::string &dir);

std::vector<std::string> Sorted(std::vector<std::string> v);
// The words joined with `sep`.
std::string Join(const std::vector<std::string> &words, const std::string &sep = " ");

// ---- Texts of the program ----

// A message as the leveled message routine prints it (newline appended).
std::string M(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string Usage();
// The walk lines of a container ("-v"): start, end with the file count.
std::string WalkStart(int id, bool v4 = true);
std::string WalkEnd(int id, int files, bool v4 = true);
std::string Walk(int id, int files, bool v4 = true);
std::string Stale(const std::string &lock_name);
// The lines of the cache-area action ("-r") for a container and for one
// of its source directories.
std::string VcLine(const std::string &uuid, int id);
std::string SubdirLine(const std::string &uuid, int id, const std::string &source);

// "stderr" of a run as a readable trace for failure messages.
std::string Show(const kqsim::RunResult &r);

}  // namespace kqcache_e2e

#endif  // KQ_TESTS_KQCACHE_FIXTURE_H_
