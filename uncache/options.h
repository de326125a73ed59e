// Command line of kquncache.
//
// Usage: kquncache [options] ctid [cache-name] ...
// The first operand is the container ID, every further operand a cache
// name; options and operands may be mixed.  The quiet flag and the verbose
// counter are the process-wide ones of support/message.h: -q sets quiet,
// each -v adds one to verbose (which starts at 1), and neither changes the
// other.
#ifndef KQ_UNCACHE_OPTIONS_H_
#define KQ_UNCACHE_OPTIONS_H_

#include <string>
#include <vector>

// Longest cache name accepted: the named-cache texts are 4096 bytes.
inline constexpr size_t kMaxCacheName = 4095;

// Exit statuses of the command-line checks.
inline constexpr int kExitBadOption = 1;
inline constexpr int kExitBadCtid = 34;
inline constexpr int kExitNoCaches = 35;

struct UncacheOptions {
    int ctid = 0;                    // at least 1
    std::vector<std::string> names;  // selected caches, in the given order
    int all = 0;
    int test = 0;
    int force = 0;
    int noquota = 0;
    int skipoptimize = 0;
};

// Prints the usage text on standard error with `program` for "%s".
void print_usage(const char *program);

// Parses argv into *options (and the global quiet / verbose settings) and
// prints what the command line calls for.  Returns -1 when the run is to
// go on, otherwise the exit status: 0 after --help or --version, 1 for an
// unrecognised option (usage printed after the parser's complaint), 34
// without operands (usage printed) or for an ID that is not a number of at
// least 1, 35 without cache names and without --all, or when a cache name
// is longer than kMaxCacheName characters.  Under --all the given names
// are discarded (with a note) and options->names is empty.
// REQUIRES: getopt's state is fresh (optind 0 or 1) for a second call.
int parse_options(int argc, char **argv, UncacheOptions *options);

#endif  // KQ_UNCACHE_OPTIONS_H_
