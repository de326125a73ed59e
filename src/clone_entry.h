// The entry copy of the tree clone (src/clone.h): one entry of a source
// directory into the destination directory, or its links re-written in
// place.  Internal to the clone; the settings are those of src/clone.h.
#ifndef KQ_SRC_CLONE_ENTRY_H_
#define KQ_SRC_CLONE_ENTRY_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <map>
#include <string>
#include <utility>

// The two trees of a clone: descriptors of their roots and their paths.
struct CloneRoots {
    int src_fd = -1;
    int dst_fd = -1;  // the source's in place
    std::string src_text;
    std::string dst_text;
    dev_t dst_dev = 0;  // identity of the destination root
    ino_t dst_ino = 0;
};

// The directory in work.  The working directory is dst_fd's.
struct CloneDir {
    std::string rel;  // below the roots; "" for the roots themselves
    int src_fd = -1;
    int dst_fd = -1;
    std::string src_text;
    std::string dst_text;
    bool indexed = false;  // set-user-ID with a regular "._kqlnk_."
};

// Entries made for source files with several links: (device, inode) of the
// source file to the path of the made entry below the destination root.
using CloneLinks = std::map<std::pair<dev_t, ino_t>, std::string>;

// Copies the entry `name` (status `st`) of dir.src_fd into dir.dst_fd (see
// clone_tree()).  A directory is only created; its attributes follow when
// it has been walked.  Returns 0, or -1 with errno set (its warning given).
int clone_entry(const CloneRoots &roots, const CloneDir &dir, const char *name,
                const struct stat &st, CloneLinks *links);

// Re-writes the index, shortcut or magic symlink `name` of dir.src_fd in
// place when it names the source UUID's cache (a temporary entry renamed
// over it); other entries stay.  0 or -1.
int relink_entry_in_place(const CloneRoots &roots, const CloneDir &dir, const char *name,
                          const struct stat &st, CloneLinks *links);

// Gives `dest` (a name in the working directory) the owner, mode and times
// of `st` and the attribute flags of the entry `src_name` of `src_fd`.
// 0 or -1.
int clone_attributes(int src_fd, const char *src_name, const char *dest, const struct stat &st);

#endif  // KQ_SRC_CLONE_ENTRY_H_
