// Helpers of the kqpkglink end-to-end tests: a fresh simulated host per
// case with one container and a package set made from its files, running
// the simulated kqpkglink inside it, describing what became of the
// container's entries, and the texts the program prints.
#ifndef KQ_TESTS_PKGLINK_E2E_UTIL_H_
#define KQ_TESTS_PKGLINK_E2E_UTIL_H_

#include <map>
#include <string>
#include <vector>

#include "sim/host/host.h"
#include "tests/e2e_util.h"

namespace pkglink_e2e {

using e2e::Pattern;

// A simulated host in a temporary directory, removed at the end.
class TestHost : public e2e::SimHost {
 public:
    TestHost() : SimHost("kqpkglink-e2e") {}

    // Adds a container (spec.id set by the caller).
    bool AddContainer(const kqsim::ContainerSpec &spec);
    // Writes `content` at root-relative `path` of container `id`.
    bool WriteFile(int id, const std::string &path, const std::string &content);

    // Runs "kqpkglink ARGS..." inside the host.
    kqsim::RunResult Run(const std::vector<std::string> &args) const;
    // Runs the program under the stall harness: when it has printed
    // exactly `printed` bytes, the first byte of `victim` (an in-run path)
    // is changed before the program may go on.
    kqsim::RunResult RunStalled(size_t printed, const std::string &victim,
                                const std::vector<std::string> &args) const;
};

// The four standard files of container `id`: /usr/bin/a, b, c, d of 1000,
// 2000, 3000 and 4000 bytes, and /etc/extra that no package holds.
bool WriteStandardFiles(TestHost *h, int id);

// Package set centos/5 (compatible with `compatible`) made of container
// `id`'s files: packages word -> prefixes.
bool BuildSet(TestHost *h, int id, const std::vector<std::string> &compatible,
              const std::vector<kqsim::PackageSpec> &packages);

// What the entry at root-relative `path` of container `id` is:
// "file:SIZE", "shortcut:REFERENCE:MODE" (octal permission bits with the
// sticky bit), "symlink:TARGET", or "missing".
std::string Entry(const TestHost &h, int id, const std::string &path);

// Every name below the container's private area and root that is a
// temporary reference.
std::vector<std::string> TempReferences(const TestHost &h, int id);

// Texts of the program.
std::string LoadText(const std::string &set, const std::vector<int> &progress, int total);
// 1, 2, ..., n.
std::vector<int> Seq(int n);
// The scan with its progress counts (one per candidate).
std::string ScanText(int ctid, const std::vector<int> &progress, int found, long long bytes);
// The re-link: one event per item, "" for a file re-linked, else the
// message that skipped it.
std::string RelinkText(int ctid, const std::vector<std::string> &events, const std::string &set);

// Entry point of the stall harness inside a run (argv[1] == kHarnessFlag).
inline constexpr char kHarnessFlag[] = "--pkglink-stall-harness";
int HarnessMain(int argc, char **argv);

}  // namespace pkglink_e2e

#endif  // KQ_TESTS_PKGLINK_E2E_UTIL_H_
