// kqcache-report: what the cache area holds for each container of the
// host and for the host, as cache.db records it.  Reads cache.db
// read-only and never waits for a running kqcache (report/snapshot.h).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "report/containers.h"
#include "report/format.h"
#include "report/options.h"
#include "report/snapshot.h"
#include "support/config.h"

// Parses options, reads the global configuration, then takes one snapshot of cache.db and prints
// the rows and totals.
int main(int argc, char **argv) {
    ReportOptions options;
    int rc = parse_report_options(argc, argv, &options);
    // Any non-negative value is an exit status already decided: help, version or a usage error.
    if (rc >= 0) return rc;
    // A nonzero result of the global configuration read becomes the exit status as it stands.
    rc = readGlobalConfig();
    if (rc != 0) return rc;

    const std::string database = std::string(template_dir) + "/vc/cache.db";
    Snapshot snapshot;
    std::string error;
    // Each failure prints its own message and exits; kRecovery shares the busy status 3 with
    // kBusy.
    switch (read_snapshot(database, &snapshot, &error)) {
        case SnapshotResult::kOk:
            break;
        case SnapshotResult::kMissing:
            fprintf(stderr,
                    "kqcache-report: %s: no cache database: kqcache has not run on this host\n",
                    database.c_str());
            return kReportUnreadable;
        case SnapshotResult::kUnreadable:
            fprintf(stderr, "kqcache-report: cannot read %s: %s\n", database.c_str(),
                    error.c_str());
            return kReportUnreadable;
        case SnapshotResult::kBusy:
            fprintf(stderr,
                    "kqcache-report: %s is being written by a running kqcache (%s); try again when "
                    "it has finished\n",
                    database.c_str(), error.c_str());
            return kReportBusy;
        case SnapshotResult::kRecovery:
            fprintf(stderr,
                    "kqcache-report: %s holds the changes of an interrupted kqcache run (%s); the "
                    "next kqcache run undoes them\n",
                    database.c_str(), error.c_str());
            return kReportBusy;
    }
    std::vector<ReportRow> rows =
        report_rows(snapshot.containers, read_configured_containers(kContainerConfigDir));
    const std::string text = options.json ? format_json(database, rows, snapshot.totals)
                                          : format_table(rows, snapshot.totals);
    // fflush is needed because fputs may only buffer; a write error shows up at the flush.
    if (fputs(text.c_str(), stdout) == EOF || fflush(stdout) != 0) {
        fprintf(stderr, "kqcache-report: standard output: %s\n", strerror(errno));
        return kReportUsage;
    }
    return kReportOk;
}
