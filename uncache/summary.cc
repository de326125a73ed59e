/*
 * Turns the cache table after a walk and a restore into the run's figures, then prints them as
 * aligned lines. count_figures sorts each cached file by its state into fully restored, given its
 * own copy, or left as links. Files are counted as failed only when a restore ran. Links whose
 * cache copy was missing are added to both the found and failed links at the end.
 */
#include "uncache/summary.h"

#include <string>

UncacheFigures count_figures(const CacheTable &table, int64_t unreadable, bool restore_ran) {
    UncacheFigures f;
    f.unreadable = unreadable;
    for (const CacheRecord *record : table.records()) {
        f.links_missing += record->unresolved;
        for (const CachedFile &file : record->files) {
            const int64_t names = file.path_count();
            f.files_found++;
            f.links_found += names;
            // A write open gives the name it opened its own copy; the
            // file's further names stay links.
            int64_t restored = file.state == kFileRestored  ? names
                               : file.state == kFileOwnCopy ? 1
                                                            : 0;
            if (file.state == kFileOwnCopy) f.files_own_copy++;
            // A file adds its full size once, whatever the number of its restored names.
            if (restored > 0) f.bytes_restored += file.size;
            f.links_restored += restored;
            if (restored == names) {
                f.files_restored++;
            } else if (restore_ran) {
                f.files_failed++;
                f.links_failed += names - restored;
            }
        }
    }
    // Missing links have no CachedFile and cannot be restored, so they fail even when no restore
    // ran.
    f.links_found += f.links_missing;
    f.links_failed += f.links_missing;
    return f;
}

void print_figures(FILE *out, const UncacheFigures &f) {
    // "%-40s" left-aligns "label:" in 40 columns, and a space follows before the value.
    auto line = [out](const char *label, int64_t value) {
        fprintf(out, "%-40s %lld\n", (std::string(label) + ":").c_str(),
                static_cast<long long>(value));
    };
    line("entries unreadable", f.unreadable);
    line("links found", f.links_found);
    line("links without cache copy", f.links_missing);
    line("files found", f.files_found);
    line("files restored", f.files_restored);
    line("files given their own copy", f.files_own_copy);
    line("links restored", f.links_restored);
    line("bytes restored", f.bytes_restored);
    line("files failed", f.files_failed);
    line("links failed", f.links_failed);
    fflush(out);
}
