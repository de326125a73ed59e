// Stand-in for the container control command:
//
//   kqctl [--skiplock] mount ID     binds VE_PRIVATE/root onto VE_ROOT in the
//                                   run's mount namespace and lists ID in
//                                   sim/mounts
//   kqctl [--skiplock] umount ID    undoes both
//
// Exit status: 0 done; 1 unknown container, unreadable configuration,
// wrong mount state or a failed mount; 2 bad usage; or a simulated failure.
#include <errno.h>
#include <getopt.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>

#include "sim/commands/standin.h"
#include "sim/host/util.h"

namespace {

const char kName[] = "kqctl";

// True when this process runs in the mount namespace that kqsim made for
// the run (KQSIM_MNTNS names it), so that its mounts stay inside the run.
bool private_namespace() {
    const char *expected = getenv("KQSIM_MNTNS");
    struct stat self;
    if (expected == nullptr || stat("/proc/self/ns/mnt", &self) != 0) return false;
    return std::to_string(static_cast<unsigned long long>(self.st_ino)) == expected;
}

int usage() {
    kqsim::standin::error(kName, "usage: kqctl [--skiplock] mount|umount ID");
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    kqsim::Host host;
    if (int status = kqsim::standin::start(kName, argc, argv, &host)) return status;
    static const struct option options[] = {
        {"skiplock", no_argument, nullptr, 's'},
        {"quiet", no_argument, nullptr, 'q'},
        {"verbose", no_argument, nullptr, 'v'},
        {nullptr, 0, nullptr, 0},
    };
    int c;
    while ((c = getopt_long(argc, argv, "qv", options, nullptr)) != -1)
        if (c == '?') return usage();
    if (argc - optind != 2) return usage();
    const std::string verb = argv[optind];
    int id;
    if (verb != "mount" && verb != "umount") return usage();
    if (!kqsim::parse_id(argv[optind + 1], &id)) {
        kqsim::standin::error(kName, "bad container ID '%s'", argv[optind + 1]);
        return 2;
    }
    if (int status = kqsim::standin::verb_failure(host, kName, verb.c_str())) return status;
    if (!private_namespace()) {
        kqsim::standin::error(
            kName, "not inside a simulated host run; refusing to change the real mount table");
        return 1;
    }
    std::map<std::string, std::string> conf;
    if (kqsim::standin::read_config(kName, id, &conf) != 0) return 1;
    if (!conf.count("VE_ROOT") || !conf.count("VE_PRIVATE")) {
        kqsim::standin::error(kName, "VE_ROOT or VE_PRIVATE is not set for Container %d", id);
        return 1;
    }
    std::vector<int> mounted = kqsim::mounted_containers(host);
    bool is_mounted = std::find(mounted.begin(), mounted.end(), id) != mounted.end();
    const std::string root = conf["VE_ROOT"];
    if (verb == "mount") {
        if (is_mounted) {
            kqsim::standin::error(kName, "Container %d is already mounted", id);
            return 1;
        }
        std::string source = conf["VE_PRIVATE"] + "/root";
        if (mount(source.c_str(), root.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            kqsim::standin::error(kName, "cannot mount %s on %s: %s", source.c_str(), root.c_str(),
                                  strerror(errno));
            return 1;
        }
    } else {
        if (!is_mounted) {
            kqsim::standin::error(kName, "Container %d is not mounted", id);
            return 1;
        }
        if (umount2(root.c_str(), 0) != 0) {
            kqsim::standin::error(kName, "cannot unmount %s: %s", root.c_str(), strerror(errno));
            return 1;
        }
    }
    if (kqsim::set_mounted(host, id, verb == "mount") != 0) {
        kqsim::standin::error(kName, "%s", kqsim::last_error());
        return 1;
    }
    return 0;
}
