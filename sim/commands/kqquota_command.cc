// Stand-in for the disk quota command:
//
//   kqquota [-q|-v] on ID | off ID     switch the quota (nothing to do here)
//   kqquota [-q|-v] [-b] show ID       print sim/quota/ID: a line of block
//   kqquota [-q|-v] [-b] stat ID       figures and a line of inode figures
//
// Exit status: 0 done; 1 unknown container or no figures; 2 bad usage; or
// a simulated failure.
#include <getopt.h>
#include <stdio.h>

#include "sim/commands/standin.h"
#include "sim/host/util.h"

namespace {

const char kName[] = "kqquota";

int usage() {
    kqsim::standin::error(kName, "usage: kqquota [-q|-v] [-b] on|off|show|stat ID");
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    kqsim::Host host;
    if (int status = kqsim::standin::start(kName, argc, argv, &host)) return status;
    int c;
    while ((c = getopt(argc, argv, "qvb")) != -1)
        if (c == '?') return usage();
    if (argc - optind != 2) return usage();
    const std::string verb = argv[optind];
    if (verb != "on" && verb != "off" && verb != "show" && verb != "stat") return usage();
    int id;
    if (!kqsim::parse_id(argv[optind + 1], &id)) {
        kqsim::standin::error(kName, "bad container ID '%s'", argv[optind + 1]);
        return 2;
    }
    if (int status = kqsim::standin::verb_failure(host, kName, verb.c_str())) return status;
    std::map<std::string, std::string> conf;
    if (kqsim::standin::read_config(kName, id, &conf) != 0) return 1;
    if (verb == "on" || verb == "off") return 0;
    std::string figures;
    if (kqsim::read_file(host.dir + "/sim/quota/" + std::to_string(id), &figures) != 0) {
        kqsim::standin::error(kName, "no quota figures for Container %d", id);
        return 1;
    }
    fwrite(figures.data(), 1, figures.size(), stdout);
    return fflush(stdout) == 0 ? 0 : 1;
}
