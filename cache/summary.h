// What a kqcache run did: the figures of its end-of-run summary (printed on
// standard output under --print-summary), of its progress line and of its
// error status (--error-status).
//
// The figures are counted while the run works: the walks count each
// candidate file with a FileTally, the processing passes each container
// with a ContainerTally, and the caching code notes at the point where it
// knows it why the file at hand was not cached (note_file) or that it was
// (note_cached).  A file is counted as cached only by note_cached, which
// follows a successful cache request and its records; a file whose outcome
// no note explains is counted by its walk result among the "other" skips
// or failures, never as cached.
#ifndef KQ_CACHE_SUMMARY_H_
#define KQ_CACHE_SUMMARY_H_

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>

#include "cache/kqcache.h"

// Why a candidate file was not cached.  The reasons from kOpenFailed on are
// failures (they set the error status); the others are skips.
enum class FileReason : int {
    kNoIdentical,      // neither the database nor a later container has it
    kHardLinks,        // the file has further names in the private area
    kBusy,             // the container file system refused the mark
    kChanged,          // changed while it was examined
    kCacheFileExists,  // its cache file exists already (an earlier copy)
    kSkippedOther,     // skipped for a reason not told apart
    kOpenFailed,       // cannot be opened or examined
    kReadFailed,       // cannot be read (digest or comparison)
    kDatabase,         // the database lookup or record failed
    kCacheDir,         // its cache file's directory or name cannot be made
    kLinkFailed,       // the hard link to the cached copy failed
    kCacheRequest,     // the container file system refused to cache it
    kCopyMissing,      // the database names a copy that no longer exists
    kFailedOther,      // failed at a step not told apart
    kCount
};

// Whether `reason` is a failure rather than a skip.
bool is_failure(FileReason reason);

// The label of `reason` in the summary, e.g. "files skipped (busy)".
const char *reason_label(FileReason reason);

struct RunSummary {
    int64_t containers_processed = 0;  // their action ran
    int64_t containers_skipped = 0;    // action none (layout, UUID)
    int64_t containers_spooled = 0;    // handed to the running run
    int64_t containers_failed = 0;     // their action could not be done
    int64_t candidates = 0;            // candidate files of the walks
    int64_t candidate_bytes = 0;       // their sizes
    int64_t cached = 0;                // cached by this run
    int64_t cached_bytes = 0;
    int64_t already_cached = 0;  // links into the cache area found
    int64_t by_reason[static_cast<int>(FileReason::kCount)] = {};

    // Whether files or containers failed.
    bool failed() const;
};

// The figures of the run, zero at start.
extern RunSummary run_summary;

// Set when the summary is printed: the walks then also read the entries
// that may be links into the cache area (one small read each), to count
// the files already cached.
extern bool summary_counts_links;

// Notes why the candidate at hand is not cached; the last note before the
// candidate's tally ends counts.
void note_file(FileReason reason);

// Notes that the candidate at hand was cached (its `size` bytes).
void note_cached(int64_t size);

// Counts one candidate file of a walk (status `st`, the entry `name` of the
// directory `dirfd`) from construction to the end of its scope.  With
// summary_counts_links, an entry that is a link into the cache area counts
// as already cached instead.  result() gives the walk's result of
// cache_private_file, used when no note explains the outcome.
class FileTally {
  public:
    FileTally(int dirfd, const char *name, const struct stat &st);
    ~FileTally();
    FileTally(const FileTally &) = delete;
    FileTally &operator=(const FileTally &) = delete;
    void result(int code) { result_ = code; }

  private:
    bool counted_;
    int64_t cached_before_;
    int result_;
};

// Counts an entry of a walk that is no candidate: with summary_counts_links
// a magic symlink or shortcut into the cache area is a file already cached.
void tally_other_entry(int dirfd, const char *name, const struct stat &st);

// The outcome of one container of a processing pass, counted when the
// scope ends: processed unless skipped(), spooled() or failed() said
// otherwise.
class ContainerTally {
  public:
    ContainerTally() = default;
    ~ContainerTally();
    ContainerTally(const ContainerTally &) = delete;
    ContainerTally &operator=(const ContainerTally &) = delete;
    void skipped() { outcome_ = kSkipped; }
    void spooled() { outcome_ = kSpooled; }
    void failed() { outcome_ = kFailed; }

  private:
    enum Outcome { kProcessed, kSkipped, kSpooled, kFailed };
    Outcome outcome_ = kProcessed;
};

// Bytes of the cache area after the run, as cache.db records them; known
// is false when they could not be read.
struct SharedBytes {
    bool known = false;
    int64_t shared = 0;  // every cached file counted once
    int64_t saved = 0;   // each file's size once per further user
};

// The bytes of the run's open database (inside its transaction).
SharedBytes read_shared_bytes();

// Prints the summary on `out`, one "label: value" line per figure.
void print_summary(FILE *out, const RunSummary &summary, const SharedBytes &bytes);

#endif  // KQ_CACHE_SUMMARY_H_
