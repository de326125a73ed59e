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
            if (file.state == kFileRestored || file.state == kFileOwnCopy) {
                f.files_restored++;
                f.links_restored += names;
                f.bytes_restored += file.size;
                if (file.state == kFileOwnCopy) f.files_own_copy++;
            } else if (restore_ran) {
                f.files_failed++;
                f.links_failed += names;
            }
        }
    }
    f.links_found += f.links_missing;
    f.links_failed += f.links_missing;
    return f;
}

void print_figures(FILE *out, const UncacheFigures &f) {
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
