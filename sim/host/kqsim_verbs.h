// The verbs of the kqsim host tool (internal to kqsim).
//
// Each verb gets its own argument vector (argv[0] is the verb) and returns
// the process exit status: 0 done, 1 the operation failed, 2 bad usage;
// `run` returns the status of the command it ran.  Messages go to standard
// error prefixed "kqsim: ".
#ifndef KQ_SIM_HOST_KQSIM_VERBS_H_
#define KQ_SIM_HOST_KQSIM_VERBS_H_

#include <getopt.h>
#include <stdint.h>

#include <vector>

#include "sim/host/host.h"

namespace kqsim::tool {

constexpr int kUsage = 2;

int verb_create(int argc, char **argv);
int verb_add(int argc, char **argv);
int verb_fill(int argc, char **argv);
int verb_pkgset(int argc, char **argv);
int verb_cache(int argc, char **argv);
int verb_attach(int argc, char **argv);
int verb_mount(int argc, char **argv);  // "mount" and "umount"
int verb_quota(int argc, char **argv);
int verb_fail(int argc, char **argv);
int verb_fault(int argc, char **argv);
int verb_run(int argc, char **argv);
int verb_log(int argc, char **argv);

// Prints "kqsim: " and the message on standard error; returns `status`.
int complain(int status, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Complains with kqsim::last_error(); returns 1.
int failed();

// Strict number parsers: the whole text must be the number.
bool parse_long(const char *text, long long lo, long long hi, long long *out);
bool parse_share(const char *text, double *out);  // 0 or more
bool parse_size(const char *text, uint64_t *out);  // suffixes K and M
bool parse_id(const char *text, int *id);          // 1 .. 2147483647

// Complains about a bad container ID; returns kUsage.
int bad_id(const char *text);

// Opens the host at `dir`: 0, or 1 after complaining.
int open_host(const char *dir, kqsim::Host *host);

// Parses the options of a verb with getopt_long, collecting the positional
// arguments; `handle` (option value, argument) returns non-zero to stop
// with that status.  An unknown option or a missing argument is a usage
// error.
template <typename Handler>
int parse(int argc, char **argv, const char *shorts, const struct option *longs, std::vector<char *> *positional,
          Handler handle) {
    optind = 1;
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, shorts, longs, nullptr)) != -1) {
        if (c == '?' || c == ':') return complain(kUsage, "%s: bad or incomplete option '%s'", argv[0], argv[optind - 1]);
        if (int status = handle(c, optarg)) return status;
    }
    for (int i = optind; i < argc; ++i) positional->push_back(argv[i]);
    return 0;
}

inline const struct option kNoOptions[] = {{nullptr, 0, nullptr, 0}};

inline int no_option(int, const char *) { return 0; }

}  // namespace kqsim::tool

#endif  // KQ_SIM_HOST_KQSIM_VERBS_H_
