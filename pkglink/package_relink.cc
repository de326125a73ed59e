/*
 * Re-links the container files that the scan matched to package files. For each item it opens the
 * package file and, through the mounted root, the container file, marks the container file, checks
 * it once more and replaces it with a reference to the package file. relink_item returns 1 or 0
 * for each file and reports failures on standard error; relink_container counts the successes and
 * prints progress and a summary. Every check runs on the file as it is at this moment, since the
 * container may have changed it after the scan.
 */
#include "pkglink/package_relink.h"

#include <fcntl.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "pkglink/container_files.h"
#include "platform/platform.h"
#include "support/compare.h"
#include "support/config.h"
#include "support/fd.h"
#include "support/message.h"

namespace {

// Re-links one item.  Returns 1 when the file was re-linked.
int relink_item(const PkglinkRun &run, const RelinkItem &item) {
    // For example, package set/a and path /etc/conf give template_dir/set/a/etc/conf.
    std::string package_path = std::string(template_dir) + "/" + *item.entry->package + item.path;
    UniqueFd package(open(package_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!package.valid()) {
        fprintf(stderr, "Unable to open template file %s. Skipping...\n", package_path.c_str());
        return 0;
    }
    std::string root = root_path(run, item.path);
    UniqueFd file(platform_open(root.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) {
        fprintf(stderr, "Failed to open %s. Skipping...\n", root.c_str());
        return 0;
    }
    // A negative result means the file could not be marked; it is reported as busy only when
    // verbose.
    if (vefs_set_mark(file.get()) < 0) {
        if (verbose != 0) fprintf(stderr, "%s is BUSY. Skipping...", root.c_str());
        return 0;
    }
    struct stat file_st, package_st;
    if (fstat(file.get(), &file_st) != 0) {
        fprintf(stderr, "Unable to stat %s. Skipping...", root.c_str());
        return 0;
    }
    if (fstat(package.get(), &package_st) != 0) {
        fprintf(stderr, "Unable to stat %s. Skipping...", package_path.c_str());
        return 0;
    }
    // A link made since the scan would be cut off from the new content.
    if (file_st.st_nlink >= 2) {
        fprintf(stderr, "\nCaching hardlinks is not supported yet (%s)\n", root.c_str());
        return 0;
    }
    // A size mismatch skips the file before any byte is read.
    if (file_st.st_size != package_st.st_size) {
        if (verbose != 0) fprintf(stderr, "File %s was changed. Skipping...", root.c_str());
        return 0;
    }
    bool same;
    // compare_contents compares the bytes of both files; under --md5only only the container file
    // is read, and its size-and-MD5 digest is checked against the digest stored when the set was
    // loaded.
    if (run.compare_contents) {
        same = compareFds(file.get(), package.get(), file_st.st_size) == 0;
    } else {
        char digest[kSizeMd5DigestSize];
        if (sizeMd5Digest(file.get(), digest, file_st.st_size) != 0) {
            fprintf(stderr, "Unable to read %s. Skipping...\n", root.c_str());
            return 0;
        }
        same = strcmp(digest, item.entry->digest) == 0;
    }
    if (!same) {
        if (verbose != 0) fprintf(stderr, "File %s was changed. Skipping...\n", root.c_str());
        return 0;
    }
    package.reset();
    std::string reference = magic_reference(*item.entry->package, item.path);
    // A result of 0 from replace_by_reference counts as a re-link; the mode recorded by the scan
    // is passed on.
    return replace_by_reference(run, file.get(), root, reference, item.st.st_mode) == 0 ? 1 : 0;
}

}  // namespace

int relink_container(PkglinkRun *run) {
    if (!quiet) {
        fprintf(stderr, "Re-linking mounted Container %d...", run->ctid);
        fflush(stderr);
    }
    int count = 0;
    // Items run in the scan's order, and a skipped item doesn't stop the loop.
    for (const RelinkItem &item : run->relink) {
        if (relink_item(*run, item) == 0) continue;
        count++;
        if (verbose != 0) {
            // The leading \r returns to the start of the line, so each count overwrites the
            // previous progress text.
            fprintf(stderr, "\rRe-linking mounted Container %d:     %d  ", run->ctid, count);
            fflush(stderr);
        }
    }
    if (!quiet) {
        fprintf(stderr, "\rContainer %d: %d files linked to %s/%s.\n", run->ctid, count, run->pkgset.c_str(),
                run->version.c_str());
        fflush(stderr);
    }
    return count;
}
