// The report's rows and its two forms: a plain table for people and JSON
// for scripts.
#ifndef KQ_REPORT_FORMAT_H_
#define KQ_REPORT_FORMAT_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "cachedb/usage.h"
#include "report/containers.h"

struct ReportRow {
    int id = 0;               // of the configuration naming the UUID, else recorded_id
    bool configured = false;  // a configuration file names the UUID
    std::string name;         // its NAME ("" when none)
    std::string uuid;
    int recorded_id = 0;  // the container ID cache.db holds with the UUID
    int64_t files = 0;
    int64_t bytes_shared = 0;
    int64_t bytes_saved = 0;
};

// One row per container of cache.db, named from the configuration files,
// ordered by ID, then UUID.
std::vector<ReportRow> report_rows(const std::vector<ContainerUsage> &containers,
                                   const std::map<std::string, ConfiguredContainer> &configured);

// The table: a header line "ID NAME UUID FILES SHARED SAVED", one line per
// row in columns as wide as their widest text (numbers aligned right; no
// field holds a blank: the name is "-" for a configured container without
// NAME and "(unconfigured)" for a UUID that no configuration file names),
// an empty line, then the host's figures as "label: value" lines.
std::string format_table(const std::vector<ReportRow> &rows, const UsageTotals &totals);

// One JSON object: {"database": PATH, "containers": [{"id", "configured",
// "name" (null when none), "uuid", "recorded_id", "files", "bytes_shared",
// "bytes_saved"}...], "host": {"containers", "files", "uses",
// "bytes_shared", "bytes_saved"}}, ended by a newline.
std::string format_json(const std::string &database, const std::vector<ReportRow> &rows,
                        const UsageTotals &totals);

// `text` as a JSON string literal, quotes included: '"', '\\' and control
// characters escaped, bytes that are not valid UTF-8 replaced by U+FFFD.
std::string json_string(const std::string &text);

#endif  // KQ_REPORT_FORMAT_H_
