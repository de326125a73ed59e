// Verbs that make hosts and containers, run commands and show the log.
#include "sim/host/kqsim_verbs.h"

#include <errno.h>
#include <getopt.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "sim/host/host.h"
#include "sim/host/util.h"

namespace kqsim::tool {

using kqsim::Host;

// Reports the message of the last failed kqsim library call and gives status 1, the status of an
// operation that failed.
int failed() { return complain(1, "%s", kqsim::last_error()); }

// Rejects empty text, which strtoll would read as 0, trailing characters, overflow (errno ERANGE)
// and values outside lo..hi. For example "12ab" stops at 'a' and fails.
bool parse_long(const char *text, long long lo, long long hi, long long *out) {
    if (text == nullptr || *text == '\0') return false;
    errno = 0;
    char *end = nullptr;
    long long v = strtoll(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
    *out = v;
    return true;
}

bool parse_share(const char *text, double *out) {
    errno = 0;
    char *end = nullptr;
    double v = strtod(text, &end);
    // The negated test rejects negative values and NaN, both of which strtod accepts. end == text
    // rejects text with no number. Upper bounds are left to the callers.
    if (errno != 0 || end == text || *end != '\0' || !(v >= 0)) return false;
    *out = v;
    return true;
}

bool parse_size(const char *text, uint64_t *out) {
    errno = 0;
    char *end = nullptr;
    // Also rejects empty text and leading signs or spaces, which strtoull would accept; it turns
    // "-1" into its largest value.
    if (*text < '0' || *text > '9') return false;
    unsigned long long v = strtoull(text, &end, 10);
    unsigned long long unit = 1;
    // One optional K or M suffix multiplies by 1024 or 1048576, so "8K" gives 8192.
    if (*end == 'K' || *end == 'k') unit = 1024, ++end;
    else if (*end == 'M' || *end == 'm') unit = 1024 * 1024, ++end;
    // Checked after the suffix, so "1Q" fails on the leftover 'Q'. Capping the number at 2^40
    // keeps v * unit at most 2^60, so the product cannot overflow.
    if (errno != 0 || *end != '\0' || v > (1ULL << 40)) return false;
    *out = v * unit;
    return true;
}

bool parse_id(const char *text, int *id) { return kqsim::parse_id(text, id); }

// Status 2, because a malformed ID is a usage error, not a failed operation.
int bad_id(const char *text) { return complain(kUsage, "bad container ID '%s' (1 to 2147483647)", text); }

int open_host(const char *dir, Host *host) { return kqsim::host_open(dir, host) == 0 ? 0 : failed(); }

// Every message the verbs print goes through here, so each starts with "kqsim: " and ends with a
// newline.
int complain(int status, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    fputs("kqsim: ", stderr);
    vfprintf(stderr, format, ap);
    fputc('\n', stderr);
    va_end(ap);
    return status;
}

int verb_create(int argc, char **argv) {
    std::vector<char *> pos;
    // parse gives a non-zero status only after it has complained, so that status is passed
    // straight back.
    if (int s = parse(argc, argv, "", kNoOptions, &pos, no_option)) return s;
    if (pos.size() != 1) return complain(kUsage, "usage: kqsim create HOST");
    Host host;
    // host_create refuses a directory that is not empty; failed() turns that into status 1.
    return kqsim::host_create(pos[0], &host) == 0 ? 0 : failed();
}

int verb_add(int argc, char **argv) {
    static const struct option longs[] = {
        {"layout", required_argument, nullptr, 'l'}, {"fs", required_argument, nullptr, 'f'},
        {"uuid", required_argument, nullptr, 'u'},   {"name", required_argument, nullptr, 'n'},
        {"ostemplate", required_argument, nullptr, 'o'}, {"mounted", no_argument, nullptr, 'm'},
        {"conf", required_argument, nullptr, 'c'},   {nullptr, 0, nullptr, 0},
    };
    kqsim::ContainerSpec spec;
    std::vector<char *> pos;
    // Options are stored in spec as they appear, and --conf lines accumulate in order. --uuid none
    // only clears with_uuid, so a later --uuid still sets uuid and add_container refuses the mix.
    int s = parse(argc, argv, "", longs, &pos, [&](int c, const char *arg) {
        long long v;
        switch (c) {
            case 'l':
                // The layout may be any int. It is checked only for being a whole number in that
                // range.
                if (!parse_long(arg, INT_MIN, INT_MAX, &v)) return complain(kUsage, "bad layout '%s'", arg);
                spec.layout = static_cast<int>(v);
                break;
            // The --fs text is handed to fs_version_text without any check here.
            case 'f': spec.fs_version = kqsim::fs_version_text(arg); break;
            case 'u':
                if (strcmp(arg, "none") == 0) spec.with_uuid = false;
                else spec.uuid = arg;
                break;
            case 'n': spec.name = arg; break;
            case 'o': spec.ostemplate = arg; break;
            case 'm': spec.mounted = true; break;
            case 'c': spec.extra_lines.push_back(arg); break;
        }
        return 0;
    });
    if (s) return s;
    // getopt_long moves options ahead of the positional words, so HOST and ID may appear before or
    // after the options.
    if (pos.size() != 2) return complain(kUsage, "usage: kqsim add HOST ID [options] (see kqsim --help)");
    if (!parse_id(pos[1], &spec.id)) return bad_id(pos[1]);
    Host host;
    // open_host has already complained, so only the status is returned.
    if (open_host(pos[0], &host)) return 1;
    return kqsim::add_container(host, spec) == 0 ? 0 : failed();
}

int verb_fill(int argc, char **argv) {
    static const struct option longs[] = {
        {"files", required_argument, nullptr, 'n'},    {"changed", required_argument, nullptr, 'c'},
        {"extra", required_argument, nullptr, 'e'},    {"seed", required_argument, nullptr, 's'},
        {"min-size", required_argument, nullptr, 'a'}, {"max-size", required_argument, nullptr, 'b'},
        {"large", required_argument, nullptr, 'l'},    {"large-max", required_argument, nullptr, 'L'},
        {nullptr, 0, nullptr, 0},
    };
    kqsim::FillSpec spec;
    std::vector<char *> pos;
    int s = parse(argc, argv, "", longs, &pos, [&](int c, const char *arg) {
        // v starts at 0, so the comma expressions that copy v into spec store 0 when parsing
        // fails. The failure is reported below in any case.
        long long v = 0;
        bool ok = true;
        switch (c) {
            case 'n': ok = parse_long(arg, 0, 10000000, &v), spec.files = static_cast<int>(v); break;
            case 's': ok = parse_long(arg, 0, LLONG_MAX, &v), spec.seed = static_cast<uint64_t>(v); break;
            // The changed and large shares are fractions and must lie between 0 and 1. --extra has
            // no upper bound.
            case 'c': ok = parse_share(arg, &spec.changed) && spec.changed <= 1; break;
            case 'e': ok = parse_share(arg, &spec.extra); break;
            case 'l': ok = parse_share(arg, &spec.sizes.large_share) && spec.sizes.large_share <= 1; break;
            case 'a': ok = parse_size(arg, &spec.sizes.min_size); break;
            case 'b': ok = parse_size(arg, &spec.sizes.max_size); break;
            case 'L': ok = parse_size(arg, &spec.sizes.large_max); break;
        }
        // Looks up the long name for the option letter to use in the message. For example, 'c'
        // with "2" gives "bad value '2' for --changed".
        const char *option = "";
        for (const struct option *o = longs; o->name; ++o)
            if (o->val == c) option = o->name;
        return ok ? 0 : complain(kUsage, "bad value '%s' for --%s", arg, option);
    });
    if (s) return s;
    // At least HOST and one container ID are needed.
    if (pos.size() < 2) return complain(kUsage, "usage: kqsim fill HOST ID... [options] (see kqsim --help)");
    for (size_t i = 1; i < pos.size(); ++i) {
        int id;
        if (!parse_id(pos[i], &id)) return bad_id(pos[i]);
        spec.ids.push_back(id);
    }
    Host host;
    if (open_host(pos[0], &host)) return 1;
    uint64_t bytes = 0;
    // All IDs go to the library at once. An ID with no container, such as 555, is refused there
    // with status 1.
    if (kqsim::fill_containers(host, spec, &bytes) != 0) return failed();
    printf("filled %zu containers, %llu bytes\n", spec.ids.size(), static_cast<unsigned long long>(bytes));
    return 0;
}

int verb_mount(int argc, char **argv) {
    std::vector<char *> pos;
    if (int s = parse(argc, argv, "", kNoOptions, &pos, no_option)) return s;
    // argv[0] is "mount" or "umount". It puts the right verb in the usage line and, below, chooses
    // between mounting and unmounting.
    if (pos.size() != 2) return complain(kUsage, "usage: kqsim %s HOST ID", argv[0]);
    int id;
    if (!parse_id(pos[1], &id)) return bad_id(pos[1]);
    Host host;
    if (open_host(pos[0], &host)) return 1;
    return kqsim::set_mounted(host, id, strcmp(argv[0], "mount") == 0) == 0 ? 0 : failed();
}

int verb_run(int argc, char **argv) {
    // argv is "run HOST [--] COMMAND...", so the command starts at index 2, or at 3 after a "--".
    int first = 2;
    if (argc > first && strcmp(argv[first], "--") == 0) ++first;
    // "run HOST" (argc 2, first 2) and "run HOST --" (argc 3, first 3) both leave no command and
    // are usage errors.
    if (argc < 2 || argc <= first) return complain(kUsage, "usage: kqsim run HOST [--] COMMAND [ARGUMENT]...");
    Host host;
    if (open_host(argv[1], &host)) return 1;
    kqsim::RunOptions options;
    // The command shares kqsim's own standard streams instead of having them captured.
    options.capture = false;
    char exe[PATH_MAX];
    // The directory of the running kqsim binary becomes sim_bin, which run_in_host puts first in
    // the command's PATH. If readlink fails, sim_bin stays empty.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
        std::string self(exe, static_cast<size_t>(n));
        options.sim_bin = self.substr(0, self.find_last_of('/'));
    }
    kqsim::RunResult result;
    std::vector<std::string> command(argv + first, argv + argc);
    if (kqsim::run_in_host(host, command, options, &result) != 0) {
        complain(1, "%s", kqsim::last_error());
        // A failure that left a positive status keeps it, for example 127 for a command that was
        // not found. Any other failure gives 125.
        return result.status > 0 ? result.status : 125;
    }
    // Otherwise the command's own status becomes kqsim's: its exit code, or 128 plus the signal
    // number.
    return result.status;
}

int verb_log(int argc, char **argv) {
    static const struct option longs[] = {{"clear", no_argument, nullptr, 'c'}, {nullptr, 0, nullptr, 0}};
    bool clear = false;
    std::vector<char *> pos;
    // --clear is the only option, so any option seen sets clear.
    int s = parse(argc, argv, "", longs, &pos, [&](int, const char *) {
        clear = true;
        return 0;
    });
    if (s) return s;
    if (pos.size() != 1) return complain(kUsage, "usage: kqsim log HOST [--clear]");
    Host host;
    if (open_host(pos[0], &host)) return 1;
    // Clearing prints nothing. Reading prints each stored line on its own line.
    if (clear) return kqsim::clear_log(host) == 0 ? 0 : failed();
    std::vector<std::string> lines;
    if (kqsim::read_log(host, &lines) != 0) return failed();
    for (const std::string &l : lines) printf("%s\n", l.c_str());
    return 0;
}

}  // namespace kqsim::tool
