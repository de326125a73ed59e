// The record of the temporary entries that the restore of a stopped
// container makes next to its magic links, kept in the host's lock
// directory so that a run killed while they exist does not leave them in
// the container for good: the next run removes each recorded entry that is
// still there, and nothing else.
//
// One line per temporary entry: "<device> <inode> <path>\n" in decimal,
// the path below the private root in hexadecimal (a container's names may
// hold any byte but "/" and NUL, a line break included).  The restore
// appends a line, flushed to the disk, before the entry it names gets that
// name (on file systems without unnamed files: right after the entry is
// created, before anything is copied into it), so the file names at least
// every temporary entry that exists.  A line that a crash cut short is
// ignored and never joins the next one.  The lines of entries that were
// renamed into place or removed are dropped when the file is rewritten
// (sync).
//
// The container lock keeps a second run away from the record; it is not
// locked itself.
#ifndef KQ_UNCACHE_TEMP_RECORD_H_
#define KQ_UNCACHE_TEMP_RECORD_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "support/fd.h"

class TempRecord {
  public:
    // The record file `path` (it need not exist).  Nothing is read yet.
    explicit TempRecord(std::string path);
    TempRecord(const TempRecord &) = delete;
    TempRecord &operator=(const TempRecord &) = delete;

    const std::string &path() const { return path_; }

    // Removes every entry that the record names and that is still a regular
    // file with the recorded device and inode, reached below the directory
    // `root_fd` without following any link.  Prints "Removed temporary file
    // %s left by an interrupted run\n" for each (unless quiet; %s is
    // `private_root` + "/" + the path).  An entry that is gone, or is now
    // something else, is forgotten and left alone.  An entry that cannot be
    // checked or removed is reported ("Unable to remove temporary file %s
    // left by an interrupted run: %s\n") and stays in the record.  The file
    // is then rewritten (sync).  Returns the number of entries kept.
    int remove_leftovers(int root_fd, const std::string &private_root);

    struct Entry {
        std::string rel;  // below the private root
        dev_t dev;
        ino_t ino;
    };

    // Appends the lines of `entries` in one write and flushes them to the
    // disk once.  Returns 0, or -1 with errno set; then none of the entries
    // may be made.
    int add(const std::vector<Entry> &entries);
    // The same for the one entry `rel` whose status is `st`.
    int add(const std::string &rel, const struct stat &st);

    // Forgets the entry `rel`: it was renamed into place or removed.  The
    // file keeps its line until the next sync.
    void forget(const std::string &rel);

    // Rewrites the file through a temporary file and a rename so that it
    // holds the entries not forgotten, or removes it when there are none.
    // Returns 0, or -1 with errno set (the old file then stays, which only
    // names entries the next run checks before it removes anything).
    int sync();

    // The entries of the lines of `text` that are complete and well formed,
    // and the line of one entry.
    static std::vector<Entry> parse(const std::string &text);
    static std::string format(const Entry &entry);

  private:
    // Reads the file once; the entries of an earlier run come first.
    // Returns 0, or -1 with errno set when it exists and cannot be read.
    int load();

    std::string path_;
    bool loaded_ = false;
    int load_error_ = 0;  // errno of a failed load; nothing is written then
    std::vector<Entry> entries_;
    UniqueFd append_fd_;
};

#endif  // KQ_UNCACHE_TEMP_RECORD_H_
