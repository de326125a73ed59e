/*
 * Parses the command line of kqcache-report with getopt_long. parse_report_options returns -1 when
 * the report should be made, and otherwise an exit status after printing help, the version or a
 * usage error. print_report_usage writes the same text to standard output for --help and to
 * standard error for errors.
 */
#include "report/options.h"

#include <getopt.h>

#include <cstdio>

namespace {

// 256 lies outside the range of byte values, so getopt_long can never return it for a short
// option.
enum : int { kOptVersion = 256 };

// The all-zero entry ends the table, as getopt_long requires.
const struct option kLongOptions[] = {
    {"json", no_argument, nullptr, 'j'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, kOptVersion},
    {nullptr, 0, nullptr, 0},
};

}  // namespace

void print_report_usage(FILE *out, const char *program) {
    fprintf(out,
            "\nUsage: %s [options]\n\nWhat the cache area holds for each container, as cache.db "
            "records it.\nOptions:\n"
            "\t-h, --help\t\tprint this text\n"
            "\t    --version\t\tPrint program version and exit.\n"
            "\t-j, --json\t\tPrint JSON for scripts instead of a table.\n",
            program);
}

int parse_report_options(int argc, char **argv, ReportOptions *options) {
    // With an empty argv the usage text still names the program.
    const char *program = argc > 0 ? argv[0] : "kqcache-report";
    int c;
    while ((c = getopt_long(argc, argv, "hj", kLongOptions, nullptr)) != -1) {
        switch (c) {
            case 'h':
                print_report_usage(stdout, program);
                return kReportOk;
            case 'j':
                options->json = true;
                break;
            case kOptVersion:
                fputs("kqcache-report 6.0.0-2\n", stdout);
                return kReportOk;
            // getopt_long returns '?' both for an unknown option and for an unexpected argument.
            default:
                print_report_usage(stderr, program);
                return kReportUsage;
        }
    }
    // Operands are not accepted: "kqcache-report x" fails with status 1.
    if (optind < argc) {
        fprintf(stderr, "%s: unexpected operand: %s\n", program, argv[optind]);
        print_report_usage(stderr, program);
        return kReportUsage;
    }
    return -1;
}
