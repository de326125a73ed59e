// The figures of a kqcache run and its end-of-run summary.
#include "cache/summary.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "cache/caching.h"
#include "cache/progress.h"
#include "cachedb/usage.h"
#include "support/fd.h"

// The one set of figures that every tally and note adds to and that print_summary is given; it
// starts at zero through RunSummary's member initializers.
RunSummary run_summary;
// While false, FileTally and tally_other_entry never call is_cache_link, so no entry is read and
// already_cached stays 0.
bool summary_counts_links = false;

namespace {

// Reason indexes start at 0, so -1 can never be mistaken for a note.
constexpr int kNoNote = -1;
// The last note_file of the candidate at hand; FileTally clears it when it is made and again when
// it ends, so a note never carries over to the next candidate.
int pending_note = kNoNote;

struct ReasonInfo {
    const char *label;
    bool failure;
};

// Indexed by the FileReason value, so the rows must follow the enum's order; the static_assert
// below checks only that the counts match.
const ReasonInfo kReasons[] = {
    {"files not cached (no identical file)", false},
    {"files skipped (hard links)", false},
    {"files skipped (busy)", false},
    {"files skipped (changed while examined)", false},
    {"files skipped (cache file exists)", false},
    {"files skipped (other)", false},
    {"files failed (cannot open)", true},
    {"files failed (cannot read)", true},
    {"files failed (database)", true},
    {"files failed (cache directory)", true},
    {"files failed (hard link)", true},
    {"files failed (cache request)", true},
    {"files failed (cached copy missing)", true},
    {"files failed (other)", true},
};
static_assert(sizeof kReasons / sizeof kReasons[0] == static_cast<size_t>(FileReason::kCount));

// The reason of a walk result that no note explains.  A result that
// claims the file was cached without note_cached is not believed.
FileReason reason_of_result(int code) {
    // The header comment's rule in practice: kCached falls to the default and counts as
    // kFailedOther, as does an unknown code such as 100.
    switch (code) {
        case kNotCached:
            return FileReason::kNoIdentical;
        case kSkipLinks:
        case kSkipBusy:
        case kSkipStat:
            return FileReason::kSkippedOther;
        default:
            return FileReason::kFailedOther;
    }
}

// Whether a reference names the global cache area: "////" and, after any
// further slashes, "vc/".
bool names_cache_area(const char *text, size_t length) {
    // At least four slashes are needed: "///vc/" fails here, while "//////vc/u" passes and the
    // loop below moves i to 6, where "vc/" matches.
    if (length < 4 || memcmp(text, "////", 4) != 0) return false;
    size_t i = 4;
    while (i < length && text[i] == '/') i++;
    // i never exceeds length, so the subtraction cannot wrap, and memcmp reads only bytes inside
    // the reference.
    return length - i >= 3 && memcmp(text + i, "vc/", 3) == 0;
}

// Whether the entry `name` of `dirfd` is a magic symlink or a shortcut
// whose reference names the cache area.  Nothing is followed.
bool is_cache_link(int dirfd, const char *name, const struct stat &st) {
    char text[kMaxPath];
    if (S_ISLNK(st.st_mode)) {
        // readlinkat does not terminate the text, and a result that fills the whole buffer may be
        // cut short, so that case is rejected.
        ssize_t n = readlinkat(dirfd, name, text, sizeof text);
        return n > 0 && static_cast<size_t>(n) < sizeof text &&
               names_cache_area(text, static_cast<size_t>(n));
    }
    // Only a regular file with the sticky bit, at least 4 bytes long and shorter than the buffer,
    // is read as a shortcut; every other entry returns false without being opened.
    if (!S_ISREG(st.st_mode) || (st.st_mode & S_ISVTX) == 0 || st.st_size < 4 ||
        st.st_size >= static_cast<off_t>(sizeof text)) {
        return false;
    }
    // O_NOFOLLOW keeps the open from following an entry that became a symlink after it was
    // examined, and O_NONBLOCK keeps the open from blocking.
    const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    UniqueFd fd(openat(dirfd, name, flags | O_NOATIME));
    // O_NOATIME is refused with EPERM for a file the process may not mark that way, so the open is
    // tried once more without it.
    if (!fd.valid() && errno == EPERM) fd.reset(openat(dirfd, name, flags));
    if (!fd.valid()) return false;
    ssize_t n = pread(fd.get(), text, sizeof text, 0);
    return n > 0 && names_cache_area(text, static_cast<size_t>(n));
}

}  // namespace

// Requires reason below kCount, because the value indexes kReasons directly.
bool is_failure(FileReason reason) { return kReasons[static_cast<int>(reason)].failure; }

const char *reason_label(FileReason reason) { return kReasons[static_cast<int>(reason)].label; }

// Skips and already_cached never make a run fail; only a failed container or a nonzero count under
// a failure reason does.
bool RunSummary::failed() const {
    if (containers_failed > 0) return true;
    for (int i = 0; i < static_cast<int>(FileReason::kCount); i++) {
        if (by_reason[i] > 0 && is_failure(static_cast<FileReason>(i))) return true;
    }
    return false;
}

// Only stores the reason; nothing is counted until the candidate's FileTally ends, and a later
// call replaces an earlier one.
void note_file(FileReason reason) { pending_note = static_cast<int>(reason); }

// Counts at once; FileTally's destructor sees the higher cached count and then counts no reason
// for the candidate.
void note_cached(int64_t size) {
    run_summary.cached++;
    run_summary.cached_bytes += size;
}

// result_ starts at kSkipLinks, so a tally whose result() is never called counts as kSkippedOther;
// cached_before_ is the count that the destructor compares with.
FileTally::FileTally(int dirfd, const char *name, const struct stat &st)
    : counted_(!(summary_counts_links && is_cache_link(dirfd, name, st))),
      cached_before_(run_summary.cached),
      result_(kSkipLinks) {
    pending_note = kNoNote;
    if (!counted_) {
        // A link into the cache area is neither a candidate nor given a reason: the destructor
        // returns early for it.
        run_summary.already_cached++;
        return;
    }
    run_summary.candidates++;
    run_summary.candidate_bytes += st.st_size;
    progress_update();
}

FileTally::~FileTally() {
    int note = pending_note;
    pending_note = kNoNote;
    if (!counted_ || run_summary.cached > cached_before_) return;
    // The note wins over the walk result: a note kCacheRequest with result kCached counts as
    // kCacheRequest.
    int reason = note != kNoNote ? note : static_cast<int>(reason_of_result(result_));
    run_summary.by_reason[reason]++;
}

void tally_other_entry(int dirfd, const char *name, const struct stat &st) {
    if (summary_counts_links && is_cache_link(dirfd, name, st)) run_summary.already_cached++;
}

ContainerTally::~ContainerTally() {
    // Counts under the last outcome set, kProcessed when no setter was called.
    switch (outcome_) {
        case kProcessed:
            run_summary.containers_processed++;
            break;
        case kSkipped:
            run_summary.containers_skipped++;
            break;
        case kSpooled:
            run_summary.containers_spooled++;
            break;
        case kFailed:
            run_summary.containers_failed++;
            break;
    }
    progress_update();
}

SharedBytes read_shared_bytes() {
    SharedBytes bytes;
    UsageTotals totals;
    // On any error the zeroed bytes come back with known false, which print_summary shows as
    // "unknown".
    if (cachedbRunTotals(&totals) != SQLITE_OK) return bytes;
    bytes.known = true;
    bytes.shared = totals.bytes_shared;
    bytes.saved = totals.bytes_saved;
    return bytes;
}

void print_summary(FILE *out, const RunSummary &s, const SharedBytes &bytes) {
    auto line = [out](const char *label, int64_t value) {
        // The label and its colon are left-aligned in 40 columns: "containers processed:" is 21
        // characters, followed by 19 spaces, a space and the value.
        fprintf(out, "%-40s %lld\n", (std::string(label) + ":").c_str(),
                static_cast<long long>(value));
    };
    line("containers processed", s.containers_processed);
    line("containers skipped", s.containers_skipped);
    line("containers spooled", s.containers_spooled);
    line("containers failed", s.containers_failed);
    line("candidate files", s.candidates);
    line("candidate bytes", s.candidate_bytes);
    line("files cached by this run", s.cached);
    line("bytes cached by this run", s.cached_bytes);
    line("files already cached", s.already_cached);
    // Every reason is printed in enum order, zero counts included.
    for (int i = 0; i < static_cast<int>(FileReason::kCount); i++) {
        line(reason_label(static_cast<FileReason>(i)), s.by_reason[i]);
    }
    if (bytes.known) {
        line("bytes now shared", bytes.shared);
        line("bytes saved", bytes.saved);
    } else {
        fprintf(out, "%-40s unknown\n%-40s unknown\n", "bytes now shared:", "bytes saved:");
    }
    // Flushed here so the lines appear even when out is never closed.
    fflush(out);
}
