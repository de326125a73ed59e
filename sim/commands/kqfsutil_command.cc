// Stand-in for the private-area optimiser:
//
//   kqfsutil [-q|-v] --oA=do -t TEMPLATE PRIVATE
//
// Checks that both directories exist and changes nothing.  Exit status:
// 0 done; 1 a directory is missing; 2 bad usage; or a simulated failure.
#include <getopt.h>

#include "sim/commands/standin.h"
#include "sim/host/util.h"

namespace {

const char kName[] = "kqfsutil";

int usage() {
    kqsim::standin::error(kName, "usage: kqfsutil [-q|-v] --oA=do -t TEMPLATE PRIVATE");
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    kqsim::Host host;
    if (int status = kqsim::standin::start(kName, argc, argv, &host)) return status;
    static const struct option options[] = {
        {"oA", required_argument, nullptr, 'A'},
        {nullptr, 0, nullptr, 0},
    };
    std::string action, templ;
    int c;
    while ((c = getopt_long(argc, argv, "qvt:", options, nullptr)) != -1) {
        if (c == 'A') action = optarg;
        else if (c == 't') templ = optarg;
        else if (c == '?') return usage();
    }
    if (action != "do" || templ.empty() || argc - optind != 1) return usage();
    const std::string priv = argv[optind];
    for (const std::string &dir : {templ, priv}) {
        if (!kqsim::is_dir(dir)) {
            kqsim::standin::error(kName, "%s: no such directory", dir.c_str());
            return 1;
        }
    }
    return 0;
}
