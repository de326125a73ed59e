// kquncache end to end: the summary on standard output and the error
// status, against what the run did to the container.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/uncache_e2e_util.h"

namespace {

using namespace uncache_e2e;

std::map<std::string, std::string> Figures(const std::string &out) {
    std::map<std::string, std::string> figures;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        size_t colon = line.find(':');
        size_t value = line.find_first_not_of(' ', colon + 1);
        if (colon == std::string::npos || value == std::string::npos) {
            figures["(bad line)"] += line;
            continue;
        }
        figures[line.substr(0, colon)] = line.substr(value);
    }
    return figures;
}

// The standard container (/f1, /f2 with three names, /f3 in cache c1):
// stopped or mounted, with /f3's cache copy removed or not, under --test
// or not.  Standard error is that of the same run without the options.
TEST(UncacheSummary, FiguresAndErrorStatus) {
    struct Case {
        const char *what;
        bool mounted, missing_copy, test, error_status;
        int status;
        std::map<std::string, std::string> figures;
    };
    auto figures = [](int found, int missing, int files, int restored, int own, int links_restored,
                      int bytes, int files_failed, int links_failed) {
        return std::map<std::string, std::string>{
            {"entries unreadable", "0"},
            {"links found", std::to_string(found)},
            {"links without cache copy", std::to_string(missing)},
            {"files found", std::to_string(files)},
            {"files restored", std::to_string(restored)},
            {"files given their own copy", std::to_string(own)},
            {"links restored", std::to_string(links_restored)},
            {"bytes restored", std::to_string(bytes)},
            {"files failed", std::to_string(files_failed)},
            {"links failed", std::to_string(links_failed)},
        };
    };
    const Case cases[] = {
        {"stopped", false, false, false, true, 0, figures(5, 0, 3, 3, 0, 5, 14000, 0, 0)},
        // /f2 has three names: opened for writing instead of replaced,
        // which gives that name alone its own copy; the cache stays.
        {"mounted", true, false, false, true, 1, figures(5, 0, 3, 2, 1, 3, 14000, 1, 2)},
        {"test", false, false, true, true, 0, figures(5, 0, 3, 0, 0, 0, 0, 0, 0)},
        // The cache stays attached and the run fails with 1 either way.
        {"copy missing", false, true, false, true, 1, figures(5, 1, 2, 2, 0, 4, 4000, 0, 1)},
        {"copy missing, test", false, true, true, true, 12, figures(5, 1, 2, 0, 0, 0, 0, 0, 1)},
        {"copy missing, test, plain", false, true, true, false, 0, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TestHost h, twin;
        ASSERT_TRUE(StandardContainer(&h, c.mounted) && StandardContainer(&twin, c.mounted));
        if (c.missing_copy) {
            for (TestHost *host : {&h, &twin}) {
                ASSERT_EQ(unlink(host->Path("/kq/template/kqcaches/c1/f3").c_str()), 0);
            }
        }
        std::vector<std::string> args = {"102", "c1"};
        if (c.test) args.insert(args.begin(), "-t");
        kqsim::RunResult plain = twin.Run(args);
        if (!c.figures.empty()) args.insert(args.begin(), "--print-summary");
        if (c.error_status) args.insert(args.begin(), "--error-status");
        kqsim::RunResult r = h.Run(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.err, plain.err);
        EXPECT_EQ(plain.out, "");
        if (c.figures.empty()) {
            EXPECT_EQ(r.out, "");
            continue;
        }
        EXPECT_EQ(Figures(r.out), c.figures) << r.out;
        // The figures against the container: the names restored are
        // regular files, the others links.
        int regular = 0;
        for (const char *name : {"/f1", "/f2", "/sub/f2b", "/sub/f2c", "/f3"}) {
            regular += Entry(h, 102, name, "").rfind("file:", 0) == 0 ? 1 : 0;
        }
        EXPECT_EQ(std::to_string(regular), c.figures.at("links restored"));
    }
}

}  // namespace
