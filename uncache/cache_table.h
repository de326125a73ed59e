// The caches a run detaches, and the cached files found for each.
//
// A cache record is kept for every selected cache (and, under --all with
// --force, for every cache met during the walk).  Each cached file is one
// entry however many hard-linked names it has: the names share the
// device and inode of their magic link.  Records are visited in the order
// of a 17-bucket StringTable (support/string_table.h): bucket by bucket,
// each chain from the most recently added name.
#ifndef KQ_UNCACHE_CACHE_TABLE_H_
#define KQ_UNCACHE_CACHE_TABLE_H_

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/string_table.h"

// States of a cached file while it is restored.
inline constexpr int kFileFound = 0;
inline constexpr int kFileCopied = 1;  // copied into temp_path
inline constexpr int kFileRestored = 2;
// Mounted container: opened for writing, which gives the name opened its
// own copy (the file's further names stay links).
inline constexpr int kFileOwnCopy = 3;

struct CachedFile {
    std::vector<std::string> paths;  // private-area paths of the magic link,
                                     // the first one found first
    std::string cache_path;          // link target after the cache name,
                                     // beginning with "/"
    std::string temp_path;           // temporary copy while restoring
    dev_t temp_dev = 0;              // and its device and inode
    ino_t temp_ino = 0;
    std::vector<std::string> link_temps;  // temporary names for paths[1..]
    int state = kFileFound;
    int64_t size = 0;              // size of the cache copy
    struct stat link_status = {};  // lstat of the first path

    int path_count() const { return static_cast<int>(paths.size()); }
};

struct CacheRecord {
    std::string name;
    std::string dir;  // template_dir/kqcaches/NAME; empty when it does not fit
    int file_count = 0;
    std::vector<CachedFile> files;  // in the order found
    int64_t total_size = 0;
    int unresolved = 0;  // links into the cache whose copy could not be found
    // Index into files of each (device, inode) seen with several links.
    std::map<std::pair<dev_t, ino_t>, size_t> by_inode;
};

class CacheTable {
  public:
    CacheTable();
    ~CacheTable();
    CacheTable(const CacheTable &) = delete;
    CacheTable &operator=(const CacheTable &) = delete;

    // The record of `name`, or nullptr.
    CacheRecord *find(const char *name) const;

    // The record of `name`, created empty (with its cache directory
    // formed from template_dir) when there is none yet.  Owned by the
    // table.
    CacheRecord *add(const std::string &name);

    // Every record, in table order.
    std::vector<CacheRecord *> records() const;

    // Sum of total_size over all records.
    int64_t total_size() const;

  private:
    StringTable *table_;
    std::vector<std::unique_ptr<CacheRecord>> owned_;
};

#endif  // KQ_UNCACHE_CACHE_TABLE_H_
