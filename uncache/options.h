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

#include <getopt.h>

#include <string>
#include <vector>

// Longest cache name accepted: the named-cache texts are 4096 bytes.
inline constexpr size_t kMaxCacheName = 4095;

// Exit statuses of the command-line checks.
inline constexpr int kExitBadOption = 1;
inline constexpr int kExitBadCtid = 34;
inline constexpr int kExitNoCaches = 35;
// --error-status: the run would end with 0, but links could not be
// restored or resolved, or the private area could not be read in full.
inline constexpr int kExitFailures = 12;

struct UncacheOptions {
    int ctid = 0;                    // at least 1
    std::vector<std::string> names;  // selected caches, in the given order
    int all = 0;
    int test = 0;
    int force = 0;
    int noquota = 0;
    int skipoptimize = 0;
    int print_summary = 0;  // --print-summary: figures on standard output
    int error_status = 0;   // --error-status: kExitFailures after failures
};

// Prints the usage text on standard error with `program` for "%s".
void print_usage(const char *program);

// The table of long options that parse_command_line gives getopt_long, ended by
// an entry whose name is null.
const struct option *long_options();

// Parses argv into *options (and the global quiet / verbose settings) and
// prints what the command line calls for.  Returns -1 when the run is to
// go on, otherwise the exit status: 0 after --help or --version, 1 for an
// unrecognised option (usage printed after the parser's complaint), 34
// without operands (usage printed) or for an ID that is not a number of at
// least 1, 35 without cache names and without --all, or when a cache name
// is longer than kMaxCacheName characters.  Under --all the given names
// are discarded (with a note) and options->names is empty.
// getopt_long is restarted, so the function may be called more than once.
int parse_command_line(int argc, char **argv, UncacheOptions *options);

#endif  // KQ_UNCACHE_OPTIONS_H_
