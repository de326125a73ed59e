/*
 * Turns the command line into UncacheOptions and the process-wide quiet and verbose settings, and
 * prints usage, the version or an error along the way. getopt_long walks the options against
 * kLongOptions, and it moves operands after the options, so the first operand left at optind is
 * the container ID and the rest are cache names. After the loop the ID is checked and the names
 * are collected, --all empties them, and a name that is too long ends the run. A return of -1
 * means the caller goes on; any other value is the exit status.
 */
#include "uncache/options.h"

#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/container_id.h"
#include "support/message.h"

namespace {

constexpr char kVersionText[] = "kquncache 6.0.0-2\n";

// Codes for options with no short letter start at 256, so none equals a character that getopt_long
// could return for a short option.
enum LongOnly {
    kOptVersion = 256,
    kOptNoquota,
    kOptSkipoptimize,
    kOptPrintSummary,
    kOptErrorStatus,
};

// Each entry maps a long name to the value getopt_long returns. The flag pointer is null, so that
// value comes back as the result, and the all-null entry ends the table.
const struct option kLongOptions[] = {
    {"help", no_argument, nullptr, 'h'},
    {"quiet", no_argument, nullptr, 'q'},
    {"version", no_argument, nullptr, kOptVersion},
    {"verbose", no_argument, nullptr, 'v'},
    {"all", no_argument, nullptr, 'a'},
    {"test", no_argument, nullptr, 't'},
    {"noquota", no_argument, nullptr, kOptNoquota},
    {"force", no_argument, nullptr, 'f'},
    {"skipoptimize", no_argument, nullptr, kOptSkipoptimize},
    // Additions to the options above; none shares a prefix with one of
    // them, so that every abbreviation of those means what it meant.
    {"print-summary", no_argument, nullptr, kOptPrintSummary},
    {"error-status", no_argument, nullptr, kOptErrorStatus},
    {nullptr, 0, nullptr, 0},
};

}  // namespace

// Gives the tests the same table the parser uses, so they can check how abbreviations resolve.
const struct option *long_options() { return kLongOptions; }

void print_usage(const char *program) {
    fprintf(
        stderr,
        "\nUsage: %s [options] ctid [cache-name] ...\n\nDetach VE from specified caches.\n"
        "Options:\n\t-h, --help\t\tprint this text\n\t-q, --quiet\t\tQuiet mode.\n"
        "\t\t\t\tPrint only error messages\n\t    --version\t\tPrint program version and exit.\n"
        "\t-v, --verbose\t\tVerbose mode.\n\t\t\t\tPrint additional debugging information.\n"
        "\t\t\t\tMultiple -v options increase verbosity.\n\t\t\t\tMaximum is 2.\n"
        "\t-a, --all\t\tDetach Container from all caches.\n"
        "\t-t, --test\t\tDo not perform any destructive actions.\n"
        "\t\t\t\tJust collect and display statistics.\n"
        "\t    --noquota\t\tDo not check Container quota.\n"
        "\t-f, --force\t\tDo not rely on ve.conf but always process private area.\n",
        program);
}

int parse_command_line(int argc, char **argv, UncacheOptions *options) {
    // argv[0] names the program in usage text; an empty argv falls back to the fixed name.
    const char *program = argc > 0 ? argv[0] : "kquncache";
    optind = 0;  // a full start, also when called again
    int c;
    // The option string has no leading '+', so options after operands are still taken. Unknown
    // options and ambiguous abbreviations come back as '?' after getopt_long's own message and
    // reach the default case.
    while ((c = getopt_long(argc, argv, "hqavtf", kLongOptions, nullptr)) != -1) {
        switch (c) {
            case 'h':
                print_usage(program);
                return 0;
            case 'q':
                quiet = 1;
                break;
            case kOptVersion:
                fputs(kVersionText, stderr);
                return 0;
            case 'v':
                verbose++;
                break;
            case 'a':
                options->all = 1;
                break;
            case 't':
                options->test = 1;
                break;
            case kOptNoquota:
                options->noquota = 1;
                break;
            case 'f':
                options->force = 1;
                break;
            case kOptSkipoptimize:
                options->skipoptimize = 1;
                break;
            case kOptPrintSummary:
                options->print_summary = 1;
                break;
            case kOptErrorStatus:
                options->error_status = 1;
                break;
            default:
                print_usage(program);
                return kExitBadOption;
        }
    }
    // No operand is left after the options, so there is no ID: usage is printed and 34 is
    // returned.
    if (optind >= argc) {
        print_usage(program);
        return kExitBadCtid;
    }
    // Rejects an ID that is not a whole number of at least 1, such as 0, 12ab or 3000000000 in the
    // tests.
    if (parse_container_id(argv[optind], &options->ctid) != 0) {
        fprintf(stderr, "Not a number used while Virtual Private Server ID is expected: %s\n",
                argv[optind]);
        return kExitBadCtid;
    }
    // Every operand after the ID is a cache name, kept in command-line order; duplicates are kept
    // too.
    for (int i = optind + 1; i < argc; i++) options->names.emplace_back(argv[i]);
    // Under --all the names are dropped even when none were given; the note is printed only when
    // some were.
    if (options->all) {
        if (!options->names.empty()) {
            fputs(
                "Options --all was specified. Cache arguments are discared.\n"
                "Container will be detached from all caches.\n",
                stderr);
        }
        options->names.clear();
    } else if (options->names.empty()) {
        fprintf(stderr,
                "Please either specify cache names to detach Container %d from\n"
                "or add --all option to detach it from all caches!\n",
                options->ctid);
        return kExitNoCaches;
    }
    // Names are checked only after --all has cleared them, so --all never fails on a long name.
    for (const std::string &name : options->names) {
        if (name.size() > kMaxCacheName) {
            // %.64s shows at most the first 64 characters, so a 4096-character name prints as 64
            // characters followed by "...".
            fprintf(stderr, "Cache name is longer than %zu characters: %.64s...\n", kMaxCacheName,
                    name.c_str());
            return kExitNoCaches;
        }
    }
    return -1;
}
