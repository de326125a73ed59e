// Helpers of the kqsimhost tests: tree listings.  The temporary directory
// and file contents come from testing/test_util.h.
#ifndef KQ_SIM_HOST_TEST_UTIL_H_
#define KQ_SIM_HOST_TEST_UTIL_H_

#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>

#include "sim/host/util.h"
#include "testing/test_util.h"

namespace kqsim::test {

// Every entry below `root` by relative path: "d" directory, "l:TARGET"
// symbolic link, "f:SIZE:CONTENT-HASH" regular file.
inline std::map<std::string, std::string> list_tree(const std::string &root) {
    static std::map<std::string, std::string> *out;
    static size_t prefix;
    std::map<std::string, std::string> result;
    out = &result;
    prefix = root.size();
    nftw(root.c_str(),
         [](const char *p, const struct stat *st, int, struct FTW *) {
             std::string rel = p + prefix;
             if (rel.empty()) return 0;
             if (S_ISDIR(st->st_mode)) {
                 (*out)[rel] = "d";
             } else if (S_ISLNK(st->st_mode)) {
                 char text[4096];
                 ssize_t n = readlink(p, text, sizeof text);
                 (*out)[rel] = "l:" + std::string(text, n > 0 ? static_cast<size_t>(n) : 0);
             } else {
                 std::string data;
                 kqsim::read_file(p, &data);
                 unsigned long long h = 1469598103934665603ULL;
                 for (unsigned char c : data) h = (h ^ c) * 1099511628211ULL;
                 (*out)[rel] = "f:" + std::to_string(data.size()) + ":" + std::to_string(h);
             }
             return 0;
         },
         16, FTW_PHYS);
    return result;
}

}  // namespace kqsim::test

#endif  // KQ_SIM_HOST_TEST_UTIL_H_
