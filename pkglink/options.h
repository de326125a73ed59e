// Command line of kqpkglink:
//
//   kqpkglink [options] ctid pkgset/VERSION
//   kqpkglink [options] --singlepackage ctid PACKAGE_DIRECTORY
//
// Messages go to standard error.  Exit codes decided here: 0 (--help,
// --version), 1 (unrecognised option), 32 (a -s or -c value is not a
// percentage), 255 (not exactly two operands), 254 (the container ID is not
// a number of at least 1), 253 (no "/" in the package set operand).
#ifndef KQ_PKGLINK_OPTIONS_H_
#define KQ_PKGLINK_OPTIONS_H_

#include "pkglink/run.h"

inline constexpr char kPkglinkVersionText[] = "kqpkglink 6.0.0-2\n";

// Exit codes of the command line.
inline constexpr int kExitBadPercent = 32;
inline constexpr int kExitBadOperands = 255;
inline constexpr int kExitBadCtid = 254;
inline constexpr int kExitNoVersion = 253;

// Prints the usage text with `progname` on standard error.
void print_usage(const char *progname);

// Converts a percentage: base 10, nothing after the number, 0..100.
// Returns 0 and sets *value, or -1.
int parse_percent(const char *text, int *value);

// Parses argv into `run` and the globals quiet and verbose (which must hold
// their initial values 0 and 1), then the two operands: ctid, and
// "pkgset/VERSION" (split at the first "/") or, with --singlepackage, the
// package directory.  Returns -1 when the run goes on; otherwise the exit
// status, after printing what the case asks for.  getopt_long is
// restarted, so the function may be called more than once.
int parse_command_line(int argc, char **argv, PkglinkRun *run);

#endif  // KQ_PKGLINK_OPTIONS_H_
