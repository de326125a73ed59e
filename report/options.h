// Command line of kqcache-report.
//
// Usage: kqcache-report [-j|--json] [-h|--help] [--version]
#ifndef KQ_REPORT_OPTIONS_H_
#define KQ_REPORT_OPTIONS_H_

#include <cstdio>

// Exit statuses of kqcache-report.
inline constexpr int kReportOk = 0;
inline constexpr int kReportUsage = 1;       // bad option or operand
inline constexpr int kReportUnreadable = 2;  // cache.db missing or not readable
inline constexpr int kReportBusy = 3;        // cache.db held by a writing run,
                                             // or left for recovery by one

struct ReportOptions {
    bool json = false;
};

// The usage text, with `program` for "%s", on `out`.
void print_report_usage(FILE *out, const char *program);

// Parses argv into *options.  Returns -1 when the report is to be made,
// otherwise the exit status: 0 after --help (usage on standard output) or
// --version ("kqcache-report 6.0.0-2" on standard output), 1 for an
// unknown option or an operand (usage on standard error).
// REQUIRES: getopt's state is fresh (optind 0 or 1) for a second call.
int parse_report_options(int argc, char **argv, ReportOptions *options);

#endif  // KQ_REPORT_OPTIONS_H_
