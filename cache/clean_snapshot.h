// The directories of one walk of a private area as the walk found them, and
// the question whether any of them changed since.
//
// The clean action removes every cache file that no link of the private area
// names.  The container is live: while the walk runs, its owner may rename,
// move, swap (RENAME_EXCHANGE) and hard-link entries, so a walk alone can
// miss links that exist all along (a directory moved from a part not yet
// walked into a part already walked).  The walk therefore records every
// directory it reads (device, inode and change time, taken through its
// descriptor before the first entry is read), and after the walk each one is
// reached again from the root, without following links, and compared.  Only
// when all of them are unchanged does the walk's list of links count.
//
// Why an unchanged snapshot hides no link.  A directory's change time
// (ctime) is set by the kernel to the current time whenever an entry is
// added to it, removed from it, renamed into, out of or within it, or
// exchanged (both parents of a RENAME_EXCHANGE change, also when they are
// one directory), and whenever its own status changes; no process can set
// it to a value of its choosing, and it never goes back.  A rename of a
// directory also changes the moved directory itself (its ".." now names
// another parent).  Let T be the end of the last walk, before the final
// comparison.  Each recorded directory D was observed at O(D) <= T and is
// compared at R(D) >= T with the same inode and change time, so none of its
// entries changed in [O(D), R(D)], an interval that holds the reading of D
// and the instant T.  By induction from the root (whose entries did not
// change while its subdirectories were opened by name), every directory
// the walk opened is the one that its parent names at T, and every
// directory reachable at T was read: the walks saw the tree exactly as it
// stood at T.  A link that appears in a walked directory after its
// observation, a directory that carries links into a walked part, a swap
// of two directories and a new hard link to a shortcut all change a walked
// directory and fail the comparison.
//
// Parts of the tree may be walked again on their own: the changed
// directories (the highest of them) are walked anew by their paths and
// replace what the snapshot held at and below those paths; the argument
// above holds for the snapshot as a whole once a comparison finds no
// change.  Links seen in an earlier walk only ever keep a file; they never
// cost one.
//
// Time stamps are as fine as the kernel's clock tick (or the file system's
// granularity): a change within the tick of the previous one may leave the
// change time as it was.  So a directory is recorded only once its change
// time lies at least one granule before the coarse clock; until then the
// recording waits (a few milliseconds at most for a file system with
// nanosecond stamps) and reads the status again.  A later change then gets
// a later stamp.  The granule is taken to be the largest power of ten that
// divides the nanosecond part of the stamp (a whole second for a stamp
// without one).  A directory that keeps changing while it is recorded counts
// as changed.
//
// What the snapshot does not watch: the content and mode of files.  The
// container file system makes shortcuts and directory indexes ("._kqlnk_.")
// only through its own requests, which write a new entry under a temporary
// name and rename it into place (a directory change).  A container that
// writes one of its files in place through its root gets its own copy of
// the file instead of the link (it drops a link, which costs no file here).
// The host, which writes the private area below the container file system,
// is trusted like the cache area itself.  Writes to files thus never make a
// busy container's tree look restless.
//
// Links that the container creates after the final comparison are not seen
// by this clean: they name a cache file that no link named at T.
#ifndef KQ_CACHE_CLEAN_SNAPSHOT_H_
#define KQ_CACHE_CLEAN_SNAPSHOT_H_

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <string>
#include <vector>

class DirSnapshot {
  public:
    DirSnapshot() = default;
    DirSnapshot(const DirSnapshot &) = delete;
    DirSnapshot &operator=(const DirSnapshot &) = delete;

    // Records the directory `path` (relative to the tree's root, "." for the
    // root, no "." or empty components otherwise) whose status *st was
    // taken through `fd`, before any of its entries is read.  Waits, reading
    // the status through `fd` again into *st, until its change time is old
    // enough (see above); a directory that changes all the time is recorded
    // as changed.  The caller reads the entries as *st then says.
    void record(const std::string &path, int fd, struct stat *st);

    // The paths of the recorded directories that, reached from the
    // directory `root_fd` without following links, are no longer the
    // recorded directory with the recorded change time (or were recorded as
    // changed); empty when none changed.  Only the highest of the changed
    // directories are listed: none below another listed one ("." stands for
    // the whole tree).
    std::vector<std::string> changed(int root_fd) const;

    // Forgets the directories at and below each of `paths`.
    void forget(const std::vector<std::string> &paths);

    size_t size() const { return dirs_.size(); }

  private:
    struct Dir {
        std::string path;
        dev_t dev;
        ino_t ino;
        struct timespec ctime;
        bool settled;  // false: it changed again and again while recorded
    };
    std::vector<Dir> dirs_;
};

// The highest of `paths` (relative paths as DirSnapshot records them): those
// that lie below no other of them, each once; {"."} when "." is one.
std::vector<std::string> highest_paths(std::vector<std::string> paths);

#endif  // KQ_CACHE_CLEAN_SNAPSHOT_H_
