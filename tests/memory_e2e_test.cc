// Exhausted memory, end to end: each program runs with an allocator that
// fails every allocation after the first N of main (a preloaded library),
// and must end with its out-of-memory message and exit status 65, never by
// a signal and never with another error.
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/host/host.h"
#include "tests/e2e_util.h"

namespace {

// Two containers with shared files; 102 uses the named cache "base", and
// the package set centos-5/default holds files of 101.
bool MakeHost(const e2e::SimHost &h) {
    const kqsim::Host &host = h.host();
    if (!h.ok()) return false;
    for (int id : {101, 102}) {
        kqsim::ContainerSpec spec;
        spec.id = id;
        if (kqsim::add_container(host, spec) != 0) return false;
    }
    kqsim::FillSpec fill;
    fill.ids = {101, 102};
    fill.files = 200;
    fill.changed = 0.1;
    fill.seed = 3;
    if (kqsim::fill_containers(host, fill) != 0) return false;
    if (kqsim::build_named_cache(host, {"base", 101, {"/usr"}}) != 0) return false;
    if (kqsim::attach_named_cache(host, 102, "base") != 0) return false;
    kqsim::PackageSetSpec pkgset;
    pkgset.pkgset = "centos-5";
    pkgset.version = "default";
    pkgset.compatible = {"centos-5"};
    pkgset.from = 101;
    pkgset.packages = {{"bash", "", {"/usr/bin"}}, {"glibc", "_i386", {"/usr/lib"}}};
    return kqsim::build_package_set(host, pkgset) == 0;
}

TEST(MemoryExhaustion, EveryProgramEndsWith65AndItsMessage) {
    struct Program {
        std::string name;
        std::vector<std::string> args;
    };
    const std::vector<Program> programs = {
        {"kqcache", {"-v", "101", "102"}},
        {"kquncache", {"102", "base"}},
        {"kqpkglink", {"101", "centos-5/default"}},
    };
    // The message ends standard error (it may follow a progress counter
    // that is not ended by a newline).
    const std::regex message(
        "(Unable to allocate (memory|[0-9]+d bytes)! Exiting|"
        "Unable to re-allocate [0-9]+d bytes! Exiting|Unable to duplicate string: .*)\n$");
    for (const Program &p : programs) {
        // -1: the allocator never fails; the run must succeed, which shows
        // that each limit below cuts a run that would have completed.
        for (int limit : {-1, 20, 100, 1000}) {
            SCOPED_TRACE(p.name + " with allocations failing after " + std::to_string(limit));
            e2e::SimHost h("kqmemory-e2e");
            ASSERT_TRUE(MakeHost(h)) << kqsim::last_error();
            std::vector<std::string> prefix = {"timeout", "120", "env",
                                               std::string("LD_PRELOAD=") + FAIL_ALLOC_PRELOAD};
            if (limit >= 0) prefix.push_back("KQ_FAIL_ALLOC_AFTER=" + std::to_string(limit));
            kqsim::RunResult r = h.RunProgram(p.name, p.args, prefix);
            if (limit < 0) {
                EXPECT_EQ(r.status, 0) << r.err;
                continue;
            }
            EXPECT_EQ(r.status, 65) << r.err;
            EXPECT_TRUE(std::regex_search(r.err, message)) << r.err;
        }
    }
}

}  // namespace
