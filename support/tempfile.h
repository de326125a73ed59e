// Writing a file in full and putting it in place of a name in one step.
//
// The calling sequence, for new content of NAME in the directory `dirfd`:
//
//   TempFile temp;
//   if (temp.create(dirfd, NAME + ".", 0644) != 0) ...;   // NAME.XXXXXX beside NAME
//   if (write_all(temp.fd(), data, size) != 0) ...;         // every byte, or an error
//   (owner, mode and times through temp.fd() as needed)
//   if (temp.commit(NAME, kSyncFile | kSyncDir) != 0) ...;  // fsync, close, rename over
//                                                          // NAME, fsync the directory
//
// Until commit succeeds, NAME keeps its old content and the temporary name
// is removed again when the TempFile goes out of scope (rollback), so a
// failure at any step leaves no stray file beside NAME.  A crash between
// create and commit may leave the temporary name; never a half-written
// NAME.  `dirfd` may be AT_FDCWD, with paths for NAME.
#ifndef KQ_SUPPORT_TEMPFILE_H_
#define KQ_SUPPORT_TEMPFILE_H_

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>

#include "support/fd.h"

// Length of the unique suffix that unique_temp_name adds.
inline constexpr size_t kTempSuffixLength = 6;

// Attempts at a unique temporary name before giving up with EEXIST.
inline constexpr int kTempAttempts = 100;

// Writes all `size` bytes at `data` to `fd`, going on after short writes
// and EINTR.  Returns 0, or -1 with errno set; a write that takes no byte
// counts as a full device (ENOSPC) instead of being tried forever.
int write_all(int fd, const void *data, size_t size);
int write_all(int fd, const std::string &text);

// As write_all, at the file offset `offset` (pwrite; the file position is
// not used).
int pwrite_all(int fd, const void *data, size_t size, off_t offset);

// `prefix` followed by kTempSuffixLength random characters of [A-Za-z0-9].
std::string unique_temp_name(const std::string &prefix);

// Creates a new regular file named unique_temp_name(prefix) in `dirfd`
// (O_CREAT | O_EXCL | O_NOFOLLOW), open for reading and writing, with the
// permission bits `mode` whatever the umask.  Returns the descriptor and
// sets *name, or -1 with errno set (EEXIST when no unique name was found
// in kTempAttempts tries).
int create_temp_beside(int dirfd, const std::string &prefix, mode_t mode, std::string *name);

// What commit makes sure of beyond the rename.
enum TempCommitFlags : unsigned {
    kSyncFile = 1,  // the content reaches the disk before the rename
    kSyncDir = 2,   // the directory is flushed after it (best effort)
};

// Sole owner of a temporary file beside a name, from its creation to its
// commit or rollback.  Move-only.
class TempFile {
  public:
    TempFile() = default;
    ~TempFile() { rollback(); }
    TempFile(TempFile &&other) noexcept;
    TempFile &operator=(TempFile &&other) noexcept;
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;

    // create_temp_beside into this owner.  `dirfd` must stay open until
    // commit or rollback.  REQUIRES: nothing created yet (or rolled back).
    int create(int dirfd, const std::string &prefix, mode_t mode);

    // As create, for a temporary file of the fixed name `name` (a file that
    // a crash left there is truncated and taken over).  For callers that
    // find and remove their leftover by its name.
    int create_fixed(int dirfd, const std::string &name, mode_t mode);

    // The open file (-1 after close_file or commit) and its temporary name
    // ("" when nothing is held).
    int fd() const { return fd_.get(); }
    const std::string &name() const { return name_; }

    // Flushes the file to disk with kSyncFile in `flags`, then closes it.
    // Returns 0, or -1 with errno set; the temporary name stays until
    // commit or rollback.  For callers that tell a failed write from a
    // failed rename; commit does this step itself when it was not done.
    int close_file(unsigned flags);

    // Renames the temporary file over `target` (a name of the same
    // directory) after close_file(flags); with kSyncDir, flushes the
    // directory afterwards.  Returns 0 and holds nothing more, or -1 with
    // errno set after a rollback (target untouched).
    int commit(const std::string &target, unsigned flags);

    // Closes the file and removes the temporary name, if any; keeps errno.
    void rollback();

  private:
    int dirfd_ = AT_FDCWD;
    UniqueFd fd_;
    std::string name_;
};

// For tests: called instead of write(2) by write_all (with `offset` -1)
// and of pwrite(2) by pwrite_all; null restores the system calls.  Lets
// tests give short writes, writes of no byte and errors.
using WriteHook = ssize_t (*)(int fd, const void *data, size_t size, off_t offset);
void set_write_hook_for_testing(WriteHook hook);

#endif  // KQ_SUPPORT_TEMPFILE_H_
