// File caching: whether one candidate file of a container goes into the
// cache area, and carrying it out; registering the files of a container's
// cache directory.
//
// Identity of two files: same path below the container root, same size and
// the same bytes.  The MD5 digest is recorded in the database and used to
// find a known file, but a file is linked to another only after a
// byte-for-byte comparison (content_scan.h), as a container's root user can
// craft files of equal size and digest.
//
// Paths (rel always begins with "/"):
//   cache file of a private file  template_dir/vc/UUID/___/ + rel
//   a holder's cache file          template_dir/vc/HOLDER/SOURCE + rel
//   link text                      ////vc/UUID/___ + rel
#ifndef KQ_CACHE_CACHING_H_
#define KQ_CACHE_CACHING_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>

#include "cache/content_scan.h"
#include "cache/kqcache.h"
#include "cachedb/cachedb.h"
#include "support/md5.h"

// The database refused to record a change: the file at hand is left as it
// was, and no further file of the container is to be changed.  A result of
// cache_private_file, link_to_cache_file, mark_new_cache_file and
// register_cache_file, distinct from their other results.
inline constexpr int kRefused = 100;

// Results of link_to_cache_file, mark_new_cache_file and
// register_cache_file besides kRefused and the database's codes.
enum CacheFileResult : int {
    kCacheFileDone = 0,           // linked, marked or registered; or nothing to do
    kCacheFileStepFailed = 1,     // a step failed
    kCacheFileDiffers = 2,        // the bytes differ from the holder's: nothing done
    kCacheFileNoCopy = -1,        // no holder's file exists, or the file cannot be opened
    kCacheFileLinkFailed = -2,    // digest, comparison or hard link failed
    kCacheFileRenameFailed = -3,  // the rename over the container's file failed
};

// What a byte comparison of an open file with a holder's copy found.
enum class Sameness { kDifferent, kSame, kUnreadable };

// The records that go with one change of the files (a unit of changes of
// the cache database): they are dropped when the owner goes, unless kept.
// Record first, then change the file, then keep: a change the database
// refuses thereby leaves the file alone, and a change of the file that
// fails leaves no record.
class RecordUnit {
  public:
    RecordUnit() : open_(cachedbUnitBegin() == 0) {}
    ~RecordUnit() {
        if (open_) cachedbUnitUndo();
    }
    RecordUnit(const RecordUnit &) = delete;
    RecordUnit &operator=(const RecordUnit &) = delete;
    // False when the database refused to begin the unit.
    bool ok() const { return open_; }
    // Keeps the records; false when the database refused.
    bool keep() {
        open_ = false;
        return cachedbUnitKeep() == 0;
    }

  private:
    bool open_;
};

// What a walk hands over for one file.
struct Candidate {
    int fd;               // -1 until opened
    char path[kMaxPath];  // full path: private path, then VE_ROOT + rel
    char *rel;            // points into path: the path below the root
    int dirfd;            // the walked directory holding the file, or -1
    const char *name;     // the file's name in dirfd
};

// Sets path to `path` and rel to its part from `rel_offset` on.  False (and
// nothing set) when the path does not fit kMaxPath bytes.
bool candidate_init(Candidate *candidate, const char *path, size_t rel_offset, int dirfd,
                    const char *name);

// Formats into `out` (kMaxPath bytes).  False when the result does not fit;
// out is then empty.
bool format_path(char *out, const char *format, ...) __attribute__((format(printf, 2, 3)));

// The paths of the table above; false when they do not fit.
bool cache_file_path(const Container *entry, const char *rel, char *out);
bool cache_link_text(const Container *entry, const char *rel, char *out);
bool holder_file_path(const char *uuid, const char *source, const char *rel, char *out);

// True for a UUID text that can name a directory of the cache area: 36
// characters, none of them "/".
bool uuid_usable(const char *uuid);

// Holders of a known file, for linking to it.
enum : int {
    kHolderFound = 0,    // path and status of its cache file stored
    kHolderNone = 1,     // the file has no holder
    kHolderMissing = 2,  // no holder's cache file exists as a regular file
    kHolderError = 3,    // the lookup failed; its code in *db_result
};

// The first holder of file `file_id`, in the database's order, whose cache
// file (holder_file_path with `rel`) exists as a regular file: its path into
// `out` (kMaxPath bytes) and its status into *st.  Prints nothing.
int find_holder(int file_id, const char *rel, char *out, struct stat *st, int *db_result);

// Results of cache_private_file.
enum : int {
    kCached = 0,      // cached, or left unchanged without an error
    kNotCached = 1,   // not worth caching, or a step failed
    kSkipLinks = -1,  // hard links, open failure, size
    kSkipBusy = -2,   // busy, changed, digest failure
    kSkipStat = -3,   // fstat failure
    // kRefused: the database refused to record the file (left unchanged).
};

// Decides and caches one regular file of `entry`'s private area.  `lst` is
// the walk's status of the private file.  Opens the file through VE_ROOT
// (platform_open), marks it, and links it to a known cache file or makes it
// the first cache file when a later entry of the run holds the same file.
// The candidate's descriptor is closed on return.
int cache_private_file(Container *entry, Candidate *candidate, const struct stat *lst);

// Looks for a later table entry (action other than none and delete) with a
// regular file of the same size and bytes at the candidate's path, reached
// without following links.  The candidate's digest, carried in `progress`,
// is completed when one is found.  While the run's digest memo has room,
// the bytes of the later entries' files are compared with the candidate's
// in the same reading, and the digests of those found equal are remembered
// for their own walks, in the memo group stored in *memo_group (0: none).
// Returns 0 when one was found and the candidate is unchanged, 1 otherwise.
// `lst` is the private file's status.
int find_identical_in_run(Container *entry, Candidate *candidate, const struct stat *st,
                          const struct stat *lst, DigestProgress *progress, int *memo_group);

// A cache file (identity, size and modification time) whose bytes were
// compared with the candidate's.
struct ContentProof {
    dev_t dev;
    ino_t ino;
    off_t size;
    int64_t mtime_ns;
    bool equal;
};

// The proof for the cache file of status `st`, or null.
const ContentProof *find_proof(const ContentProof *proofs, int count, const struct stat *st);

// Links the candidate to the known file `file_id`: its first holder whose
// cache file exists is compared with the candidate byte for byte (unless
// `proofs` already holds the result for that file), hard-linked to the
// candidate's cache file, and VEFS_CACHE_MARKED makes the container's file
// a link to it; a cache row records the use (before the file is changed).
// Returns kCacheFileDone linked or no holder; kCacheFileDiffers (nothing
// done); kCacheFileStepFailed; kCacheFileNoCopy ("Cache2 integrity was
// broken!"); kCacheFileLinkFailed the hard link failed; kRefused the use
// could not be recorded (nothing done); the database's code for a failed
// holder lookup.
int link_to_cache_file(Container *entry, Candidate *candidate, const char *digest,
                       const struct stat *st, int file_id, const ContentProof *proofs,
                       int proof_count);

// Makes the candidate the first cache file of its content: VEFS_CACHE_MARKED
// moves it to its cache file, and the file and its use are recorded (before
// the file is changed).  Returns kCacheFileDone; kCacheFileStepFailed;
// kRefused when they could not be recorded (nothing done).
int mark_new_cache_file(Container *entry, Candidate *candidate, const char *digest,
                        const struct stat *st);

// Registers a regular file found in the container's cache directory below
// the source `source` (ID source_id).  A file the database knows by path,
// size and digest from another container, with the same bytes, is replaced
// by a hard link to that holder's copy.  Returns kCacheFileDone;
// kCacheFileNoCopy open failure or no holder's file; kCacheFileLinkFailed digest,
// comparison or hard link failure; kCacheFileRenameFailed; kCacheFileDiffers
// the bytes differ from the holder's; kRefused the file or its use could
// not be recorded (the file left as it was); the database's code of a
// failed lookup.
int register_cache_file(Container *entry, Candidate *candidate, const struct stat *lst,
                        const char *source, int source_id);

#endif  // KQ_CACHE_CACHING_H_
