// Directory index files ("._kqlnk_." of an indexed directory).
//
// An indexed directory of a private area has the set-user-ID bit and holds
// a regular file "._kqlnk_.", its index.  The index lists entries that the
// directory has only by reference: a name, a file type, a number derived
// from an inode and, optionally, a link string ("////" + a path relative to
// an area root) naming the directory in the template or cache area where
// the entry's file lies.  The container file system looks names up in it,
// so the format is made for lookups straight from a mapping of the file.
//
// File format.  Integers are unsigned 32-bit little-endian unless noted;
// offsets count from the start of the file.
//
//   header (20 bytes)
//     0  signature   0x402DE119
//     4  start       offset of the first entry; 0 when there is none
//     8  dtot        number of directory entries (type 4)
//    12  prime       number of hash buckets (1, 251 or 1019 from this
//                    writer; never 0)
//    16  checksum    the first 4 bytes of the MD5 of the whole file taken
//                    with this field zeroed (advisory: only logged)
//   hash table       `prime` offsets at 20: the first entry of each bucket,
//                    0 for an empty bucket
//   entries          4-byte aligned, at least 16 bytes each:
//     0  type (1 byte)     mode type bits >> 12 (4 directory, 8 regular,
//                          10 symbolic link, ...)
//     1  flags (1 byte)    0x01 last of its bucket, 0x02 last of the file
//     2  namelen (16-bit)  at most 256
//     4  reclen            distance to the next entry (for the last one, to
//                          the end of the file); 16 to 4096
//     8  ino               referenced file's inode * 2 + 1 for an entry
//                          with a link, else the entry's own inode * 2
//    12  link              offset of the link record, 0 for none
//    16  name              NUL-terminated, padded to a multiple of 4
//        link record       only in the first entry written with a given
//                          link string: 4-byte length, the string, NUL,
//                          padding; later entries point back at it
//
// Why it is so.  The entries of one bucket are written one after another,
// so a lookup reads one bucket offset and follows `reclen` until the entry
// flagged last-of-bucket, touching few pages.  No entry crosses a 4096-byte
// page boundary of the file (an entry that would starts on the next page
// and the previous `reclen` spans the gap), so an entry is always read from
// one mapped page.  Link strings are shared through records because the
// entries of one directory mostly name the same area directory.  The bucket
// count grows with the index (1 below 8 entries, 251 up to 255, 1019 above)
// so small directories stay small.
//
// Bucket function: h = 0; for each whole 4-byte group of the name (a
// little-endian word w) h = (h << 4) ^ (h >> 4) ^ w; for each remaining
// byte b, sign-extended, h = (h << 4) ^ (h >> 4) ^ b; bucket = h % prime.
//
// Safety.  An index is the container's data.  Besides the format checks, an
// index is refused (FATAL) when an entry name is empty, ".", "..", holds a
// "/" or a NUL, or is not NUL-terminated, and when a link string does not
// begin with "////", holds a NUL or a ".." component, or its record does
// not lie inside the file.  So a loaded link string joined with "/" and a
// loaded name never leaves the area root it is joined to.
//
// In-memory state.  The index being read or written lives in the exported
// process-wide variables below; every operation resets them first, and
// only one index can be in work at a time.  Not thread-safe.
#ifndef KQ_SRC_DIRINDEX_H_
#define KQ_SRC_DIRINDEX_H_

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

#include "src/diag.h"
#include "src/path.h"

constexpr uint32_t DIRINDEX_SIGNATURE = 0x402DE119;
constexpr uint32_t DIRINDEX_HEADER_SIZE = 20;
constexpr uint32_t DIRINDEX_DENTRY_SIZE = 16;  // fixed part of an entry
constexpr uint32_t DIRINDEX_PAGE = 4096;
constexpr uint32_t DIRINDEX_MAX_NAME = 256;
constexpr uint8_t DIRINDEX_LAST_IN_BUCKET = 0x01;
constexpr uint8_t DIRINDEX_EOF = 0x02;
constexpr uint8_t DIRINDEX_VISITED = 0x80;  // set by the check in its copy
constexpr char DIRINDEX_LINK_FILE[] = "._kqlnk_.";

extern "C" {

// A distinct link string.  `offset` is the file offset of its record in
// the index being written, 0 until the record is written.
struct dirindex_pool_node {
    struct dirindex_pool_node *next;
    char *str;  // owned
    uint32_t len;
    uint32_t offset;
};

// One index entry; `next` keeps the order of the list (file order when
// loaded, order of addition when built), `hash_next` the order within its
// bucket.
struct dirindex_dentry {
    struct dirindex_dentry *next;
    struct dirindex_dentry *hash_next;
    uint8_t type;
    uint8_t flags;
    uint16_t namelen;
    uint32_t ino;
    char *name;                       // owned, NUL-terminated
    struct dirindex_pool_node *link;  // shared, or null
};

struct dirindex_hash_bucket {
    struct dirindex_dentry *head;
    struct dirindex_dentry *tail;
    uint32_t count;
};

// A name of the list of files to remove once the index is written.
struct dirindex_name {
    struct dirindex_name *next;
    char *name;  // owned
};

KQFS_EXPORT extern struct dirindex_dentry *dlist;      // entries, head
KQFS_EXPORT extern struct dirindex_dentry *dlist_end;  // entries, tail
KQFS_EXPORT extern struct dirindex_pool_node *pool;    // link strings
KQFS_EXPORT extern struct dirindex_hash_bucket *ht;    // `prime` buckets or null
KQFS_EXPORT extern uint32_t *ht_emit;                  // `prime` file offsets or null
KQFS_EXPORT extern uint32_t prime;
KQFS_EXPORT extern uint32_t tot;                      // entries
KQFS_EXPORT extern uint32_t dtot;                     // directory entries
KQFS_EXPORT extern uint32_t emitted;                  // entries written so far
KQFS_EXPORT extern char current_path[KQFS_PATH_MAX];  // for messages
KQFS_EXPORT extern struct dirindex_name *rl_info;

}  // extern "C"

// ---- State (dirindex_state.cc) ----

// Frees the lists and the buckets and zeroes the counts.
void dirindex_reset();

// The bucket of a name of `namelen` bytes among `buckets` (not 0).
uint32_t dirindex_bucket(const char *name, size_t namelen, uint32_t buckets);

// Bucket count for an index of `entries` entries: 1, 251 or 1019.
uint32_t dirindex_bucket_count(uint32_t entries);

// Bytes an entry takes: 16 + the name with its NUL padded to 4, plus, when
// it carries the record of a link string of `link_len` bytes, 4 + the
// string with its NUL padded to 4.
uint32_t dirindex_entry_size(uint32_t namelen, bool carries_record, uint32_t link_len);

// Where an entry of `size` bytes goes when the file ends at `offset`:
// `offset`, or the next multiple of 4096 when the entry would cross one.
uint32_t dirindex_place(uint32_t offset, uint32_t size);

// Appends an entry (name of `namelen` bytes, copied; `link` of `link_len`
// bytes or null) to the list and counts it in tot (and dtot for type 4).
// Entries with equal link strings share one pool node.  Memory exhaustion
// ends the process.
struct dirindex_dentry *dirindex_add(uint8_t type, uint32_t ino, const char *name, size_t namelen,
                                     const char *link, size_t link_len);

// Adds `name` to rl_info.
void dirindex_remove_later(const char *name);

// Chooses `prime` for tot entries and puts the entries into buckets (ht),
// in list order within each bucket; ht_emit is zeroed.
void dirindex_hash();

// ---- Reading (dirindex_check.cc, dirindex_read.cc) ----

// Validates the index `bytes` (`length` bytes of a private, writable copy:
// the checksum field and flag bit 7 are changed there) and loads its
// entries into the state, in file order.  `name` is used in messages.  When
// `area_root` is given, an entry with a link whose file (area root, "/",
// link string without "////", "/", name) does not exist is dropped ("Lost
// link in 'dirindex' %s\n" at level 2); when entries were dropped and
// `output` is given, the rest is written to the file `output` (replaced
// atomically; relative names are taken from the working directory).
// Returns -2 invalid, 0 valid with nothing dropped, 1 entries dropped
// (written when `output` is given), -1 when the output can't be written.
// The lines of the check are debug lines (FATAL at level 2, WARNING at 4).
int dirindex_check(const char *name, unsigned char *bytes, size_t length, const char *output,
                   const char *area_root);

// Maps the regular file `path` (a symbolic link, device or FIFO is
// refused) whole, readable and writable as a private copy: the content is
// read into anonymous memory, so that a file shrinking meanwhile can't
// fault the reader, and an index above 256 MiB is refused.  Returns the
// bytes (release with dirindex_unmap()) and the status in *st, or null
// after "can't open dirindex file '%s'", "can't fstat dirindex file '%s'"
// or "can't mmap dirindex file '%s'" (warn_report).
unsigned char *dirindex_map(const char *path, struct stat *st);
// The same for the entry `name` of the directory `dirfd`; `display` names
// it in messages.
unsigned char *dirindex_map_at(int dirfd, const char *name, const char *display, struct stat *st);
// Releases a mapping ("can't munmap dirindex file '%s'" on failure).
void dirindex_unmap(unsigned char *bytes, size_t length, const char *display);

// For each entry with a link, in file order: the link string, "/" and the
// entry's name.  A null-terminated array of owned strings (the caller frees
// each and the array; an index without entries gives an empty array), or
// null when the file can't be mapped or the index is invalid.  The state is
// reset afterwards.
char **read_dirindex_links(const char *path);
char **read_dirindex_links_at(int dirfd, const char *name, const char *display);

// Frees an array returned by read_dirindex_links (null is ignored).
void free_dirindex_links(char **links);

// ---- Writing and the other operations ----

// Writes the state as an index into `fd` (open for writing; its content is
// replaced and the file cut after the last entry).  Puts the entries into
// buckets first when ht is null.  Returns 0, or -1 when an entry would
// exceed 4096 bytes ("too long entry '%s'\n" at level 1; nothing is
// written) or the write fails.
int dirindex_write(int fd);

// dirindex_write() into the file `name` of `dirfd` (AT_FDCWD: the working
// directory), created with the permission bits `mode`: the index is written
// to a new temporary file beside it and renamed over `name` once complete,
// so `name` shows the old or the new index, and a symbolic link there is
// replaced, never followed.  Returns 0, or -1 with errno set (no temporary
// file is left).
int dirindex_write_file_at(int dirfd, const char *name, mode_t mode);

// Options of dirindex_build().
constexpr int DIRINDEX_SHORTCUTS = 0x01;  // turn magic symlinks into shortcuts first

// Builds the index `index_name` of `directory` from its entries (see
// dirindex_build.cc) against the area root `area_root`, removes the magic
// entries the index now covers and gives the directory the set-user-ID bit.
// Returns 0, or -1 (nothing removed) when the directory can't be read, an
// entry stops the build or the index can't be written.
int dirindex_build(const char *directory, const char *index_name, const char *area_root,
                   int options);

// Drops from the index `index_name` of `directory` the entries whose link
// names no file below `area_root`, writing the rest to `output_name` in
// that directory when any was dropped.  Results as dirindex_check(), and
// -1 when the directory or the index can't be opened.
int dirindex_prune(const char *directory, const char *index_name, const char *output_name,
                   const char *area_root);

// Copies the index `index_name` to `dest_name` (mode 0770 when created).
// With both UUIDs given, it is re-written instead, every link string
// "////vc/" + src_uuid + "/" + rest changed to name dst_uuid (which must
// have the same length).  Returns 0 or -1.
int dirindex_copy(const char *index_name, const char *dest_name, const char *src_uuid,
                  const char *dst_uuid);
// The same between the directories `src_dirfd` and `dst_dirfd`; `dir_text`
// names the source directory in messages.
int dirindex_copy_at(int src_dirfd, const char *index_name, int dst_dirfd, const char *dest_name,
                     const char *src_uuid, const char *dst_uuid, const char *dir_text);

#endif  // KQ_SRC_DIRINDEX_H_
