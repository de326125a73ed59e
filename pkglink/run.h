// The run of kqpkglink: its settings, the prepared container and the
// package-set tables, owned by main for the whole process.
//
// kqpkglink re-links the files of one container to the files of a package
// set in the template area: every container file byte-identical to a
// package file at the same root-relative path becomes a magic reference to
// the package file.  The stages (options, container preparation, package
// set configuration, loading, scan, re-link, TEMPLATES update) each take
// the run by pointer; quiet and verbose are the process-wide settings of
// support/message.h.
#ifndef KQ_PKGLINK_RUN_H_
#define KQ_PKGLINK_RUN_H_

#include <sys/stat.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "support/host_paths.h"
#include "support/md5.h"
#include "support/string_table.h"

// Buckets of the package file table.
inline constexpr int kPackageTableBuckets = 1024;

// Name of the temporary reference that a re-link replaces a file by.
inline constexpr char kTempReferenceName[] = "kqpkglink-temporary.lnk";

// A file of the package set, stored in the package file table under its
// root-relative path.
struct PkgFileEntry {
    const std::string *package;        // package name, "pkgset/dir" (interned in the run)
    char digest[kSizeMd5DigestSize];   // size-and-MD5 digest of the content
};

// A container file found identical to a package file by the scan.
struct RelinkItem {
    const PkgFileEntry *entry;
    std::string path;   // root-relative path
    struct stat st;     // fstat of the container file through the mounted root (of
                        // the file read instead by a test run, see unmounted.h)
};

struct PkglinkRun {
    // Settings from the command line.
    int ctid = 0;
    std::string pkgset;   // package set; the package directory in single-package mode
    std::string version;  // package set version; empty in single-package mode
    int test = 0;
    int force = 0;
    int skiplock = 0;
    int singlepackage = 0;
    int compare_contents = 1;  // 0 under --md5only
    int sizelimit = 50;
    int countlimit = 50;

    // The container, filled by prepare_container.
    std::string conf_path;
    std::string ve_root;
    std::string ve_private;  // "/fs" appended for layouts other than 0
    int mounted = 0;
    int layout = 0;
    int kqfs_class = 1;      // 2: temporary references are magic files
    std::string ostemplate;
    bool prepared = false;   // the exit routine applies from here on

    // The package set.
    StringTable *table = nullptr;     // root-relative path -> PkgFileEntry
    std::deque<PkgFileEntry> entries;  // storage of the table's values
    std::deque<std::string> packages;  // storage of the package names
    int64_t set_files = 0;
    int64_t set_size = 0;
    std::vector<RelinkItem> relink;

    PkglinkRun() = default;
    ~PkglinkRun() { stringTableFree(table); }
    PkglinkRun(const PkglinkRun &) = delete;
    PkglinkRun &operator=(const PkglinkRun &) = delete;
};

#endif  // KQ_PKGLINK_RUN_H_
