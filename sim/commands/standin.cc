#include "sim/commands/standin.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "sim/host/conf.h"
#include "sim/host/util.h"
#include "support/host_paths.h"

namespace kqsim::standin {

namespace {

// The status in `path`: 1..255, 0 when there is no such file.
int failure_status(const char *name, const std::string &path) {
    std::string text;
    if (kqsim::read_file(path, &text) != 0) return 0;
    // Text that is no number, or out of range, becomes 1: "abc" or "300" gives 1, while "7" gives
    // 7.
    int status = atoi(text.c_str());
    if (status < 1 || status > 255) status = 1;
    error(name, "simulated failure (status %d)", status);
    return status;
}

}  // namespace

void error(const char *name, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    fprintf(stderr, "%s: ", name);
    vfprintf(stderr, format, ap);
    fputc('\n', stderr);
    va_end(ap);
}

int start(const char *name, int argc, char **argv, kqsim::Host *host) {
    const char *dir = getenv("KQSIM_HOST");
    if (dir == nullptr || *dir == '\0') {
        error(name, "KQSIM_HOST is not set: not inside a simulated host");
        return 1;
    }
    host->dir = dir;
    std::string line = name;
    // Arguments are joined by single spaces, so the log shows, for example, "kqctl mount 101".
    for (int i = 1; i < argc; ++i) line += std::string(" ") + argv[i];
    if (kqsim::append_file(host->dir + "/sim/log", line + "\n") != 0) {
        error(name, "cannot write %s/sim/log: %s", dir, strerror(errno));
        return 1;
    }
    return failure_status(name, host->dir + "/sim/fail/" + name);
}

int verb_failure(const kqsim::Host &host, const char *name, const char *verb) {
    return failure_status(name, host.dir + "/sim/fail/" + name + "." + verb);
}

int read_config(const char *name, int id, std::map<std::string, std::string> *values) {
    std::string path = kContainerConfigDir + ("/" + std::to_string(id)) + ".conf";
    std::string text;
    if (kqsim::read_file(path, &text) != 0) {
        // A missing file is reported as an unknown container; any other error names the path.
        if (errno == ENOENT)
            error(name, "Container %d does not exist", id);
        else
            error(name, "unable to read %s: %s", path.c_str(), strerror(errno));
        return 1;
    }
    kqsim::conf_parse(text, id, values);
    return 0;
}

}  // namespace kqsim::standin
