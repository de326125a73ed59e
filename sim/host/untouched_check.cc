// Runs after every other test: the real host holds none of the platform's
// paths ("/kq", "/etc/sysconfig", "/var/spool/corvanta", "/usr/sbin/kq*")
// and nothing is mounted there, except what the machine had before the
// build was configured (KQSIM_PREEXISTING, colon-separated).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <set>

#include "sim/host/host.h"
#include "sim/host/util.h"

namespace {

std::set<std::string> preexisting() {
    std::set<std::string> paths;
    const char *env = getenv("KQSIM_PREEXISTING");
    std::string list = env ? env : "";
    size_t start = 0;
    while (start < list.size()) {
        size_t colon = list.find(':', start);
        if (colon == std::string::npos) colon = list.size();
        if (colon > start) paths.insert(list.substr(start, colon - start));
        start = colon + 1;
    }
    return paths;
}

TEST(RealHost, HoldsNothingOfTheSimulatedPlatform) {
    std::set<std::string> allowed = preexisting();
    for (const std::string &line : kqsim::real_host_snapshot()) {
        SCOPED_TRACE(line);
        std::string path = line.substr(0, line.find(' '));
        if (line.compare(0, 6, "mount ") == 0) {
            ADD_FAILURE() << "a mount at a platform path";
        } else if (line.find(" absent") == std::string::npos) {
            EXPECT_TRUE(allowed.count(path)) << path << " appeared on the real host";
        }
    }
}

}  // namespace
