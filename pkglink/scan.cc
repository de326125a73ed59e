/*
 * Scans the container for files listed in the package file table whose content still matches, and
 * collects them in run->relink for the re-link stage. For each key it lstats the file in the
 * private area and keeps only what is_candidate accepts. It then opens the file (through the
 * mounted root while marked, or from the private area on a test run of an unmounted container) and
 * compares the digest with the package entry's. The totals are printed and checked against the
 * count and size limits, which are percentages of the package set. scan_container returns the
 * number of files to re-link, or 0.
 */
#include "pkglink/scan.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "pkglink/container_files.h"
#include "pkglink/unmounted.h"
#include "support/message.h"

namespace {

// Tests one candidate.  Returns 1 when it matches (a re-link item is
// appended and *size set), 0 when its content differs, -1 when skipped.
// A test run on a container that is not mounted reads the file from the
// private area (nothing was mounted for it); every other run reads it
// through the mounted root while it is marked.
int test_candidate(PkglinkRun *run, const PrivateRoot &private_root, const PkgFileEntry *entry,
                   const std::string &path, const struct stat &private_st, int64_t *size) {
    // Files with more than one link are reported and skipped.
    if (private_st.st_nlink >= 2) {
        fprintf(stderr, "\nCaching hardlinks is not supported yet (%s)\n", private_path(*run, path).c_str());
        return -1;
    }
    UniqueFd fd;
    struct stat st;
    char digest[kSizeMd5DigestSize];
    int opened = run->test && !run->mounted
                     ? open_unmounted(*run, private_root, path, private_st, &fd, &st, digest)
                     : open_marked(root_path(*run, path), &fd, &st, digest);
    if (opened != 0) return -1;
    // Only the digest and status are needed, so the file is closed before the comparison.
    fd.reset();
    if (strcmp(digest, entry->digest) != 0) return 0;
    // The item keeps the status taken at the open, not the lstat from the private area.
    run->relink.push_back(RelinkItem{entry, path, st});
    *size = st.st_size;
    return 1;
}

// Prints how much was found, and with -v -v every re-link item.
void print_summary(const PkglinkRun &run, int64_t files, int64_t bytes) {
    if (quiet) return;
    fprintf(stderr, "\rContainer %d is scanned. %" PRId64 " files to re-link.\n", run.ctid, files);
    // Above 8192 bytes the total is shown in whole kilobytes: 10000 bytes prints 9K.
    if (bytes > 8192) {
        fprintf(stderr, "Total size of file to re-link: %" PRId64 "K bytes\n", bytes / 1024);
    } else {
        fprintf(stderr, "Total size of file to re-link: %" PRId64 " bytes\n", bytes);
    }
    if (verbose >= 2) {
        for (const RelinkItem &item : run.relink) fprintf(stderr, "%s\n", item.path.c_str());
    }
}

}  // namespace

int limits_met(int64_t files, int64_t bytes, int64_t set_files, int64_t set_size, int countlimit,
               int sizelimit) {
    int met = 1;
    // The percentages are compared in integers without division: with set_files 200 and countlimit
    // 50, 99 files give 9900 < 10000 and fail, while 100 files pass. The suggested -c value is the
    // found percentage rounded down, or 0 for an empty set.
    if (files * 100 < countlimit * set_files) {
        fprintf(stderr, "Number of files to re-link is less than specified limit (%d%%).\n", countlimit);
        fprintf(stderr, "Use '-c %" PRId64 "' option to allow re-linking.\n",
                set_files > 0 ? files * 100 / set_files : 0);
        met = 0;
    }
    // Size is tested the same way; when both tests fail, both messages are printed.
    if (bytes * 100 < sizelimit * set_size) {
        fprintf(stderr, "Size of files to re-link is less than specified limit (%d%%).\n", sizelimit);
        fprintf(stderr, "Use '-s %" PRId64 "' option to allow re-linking.\n",
                set_size > 0 ? bytes * 100 / set_size : 0);
        met = 0;
    }
    return met;
}

int scan_container(PkglinkRun *run) {
    if (!quiet) {
        fprintf(stderr, "Scanning Container %d...", run->ctid);
        fflush(stderr);
    }
    int64_t files = 0;
    int64_t bytes = 0;
    PrivateRoot private_root(*run);
    // Without the private root the loop condition is false from the start, and nothing is found.
    if (!private_root.valid()) perror((run->ve_private + "/root").c_str());
    StringTableCursor cursor;
    for (StringTableCursor *c = stringTableFirst(run->table, &cursor); private_root.valid() && c != nullptr;
         c = stringTableNext(run->table, c)) {
        std::string path = stringTableKey(c);
        const auto *entry = static_cast<const PkgFileEntry *>(stringTableValue(c));
        struct stat st;
        if (private_root.lstat_entry(path, &st) != 0) {
            // A key missing from the container (ENOENT) is normal and stays silent; other errors
            // are reported.
            if (errno != ENOENT) perror(private_path(*run, path).c_str());
            continue;
        }
        if (!is_candidate(st, run->kqfs_class)) continue;
        int64_t size = 0;
        // Only matches larger than 0 bytes count toward files and bytes, though test_candidate has
        // already added every match to run->relink.
        if (test_candidate(run, private_root, entry, path, st, &size) > 0 && size > 0) {
            files++;
            bytes += size;
        }
        if (verbose != 0) {
            fprintf(stderr, "\rScanning Container %d:  %" PRId64 "...", run->ctid, files);
            fflush(stderr);
        }
    }
    print_summary(*run, files, bytes);
    // With no files it returns before the limits are checked, so no limit message is printed.
    if (files == 0) return 0;
    if (!limits_met(files, bytes, run->set_files, run->set_size, run->countlimit, run->sizelimit)) return 0;
    return static_cast<int>(files);
}
