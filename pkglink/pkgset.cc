/*
 * Reads a package set's configuration and loads its files into the run's package file table.
 * read_package_set_config pushes the package directories it names onto the directory stack.
 * load_package_set then pops them, names each with package_name_of and reads it with
 * scan_package_dir. That function pushes subdirectories back and hands regular files to
 * add_package_file, which digests each and stores it under its root-relative path. The
 * configuration must be read before loading, and loading empties the stack. Table values live in
 * run->entries and point to names in run->packages.
 */
#include "pkglink/pkgset.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "support/beneath.h"
#include "support/config.h"
#include "support/fd.h"
#include "support/message.h"
#include "support/stacks.h"

namespace {

enum class Section { kNone, kDirectories, kCompatibility };

// Prefix test, so longer words also match: "%basedirs" counts as "%basedir" and "%base_versionX"
// as "%base_version".
bool begins_with(const char *line, const char *keyword) {
    return strncmp(line, keyword, strlen(keyword)) == 0;
}

// The section a "%" line chooses; kNone for other keywords.
Section section_of(const char *line) {
    if (begins_with(line, "%version") || begins_with(line, "%base_version")) {
        return Section::kDirectories;
    }
    if (begins_with(line, "%compatible_sets") || begins_with(line, "%basedir")) {
        return Section::kCompatibility;
    }
    return Section::kNone;
}

// Finds the package directory of `word` (WORD, WORD_i386, WORD_all, the
// first that exists) and pushes it onto the directory stack.
void push_package_dir(const PkglinkRun &run, const std::string &word) {
    std::string base = std::string(template_dir) + "/" + run.pkgset + "/" + word;
    // Suffixes are tried in order, and the first path that exists decides even when it is not a
    // directory, so with both zlib and zlib_i386 present, zlib is used.
    for (const char *suffix : {"", "_i386", "_all"}) {
        std::string path = base + suffix;
        struct stat st;
        if (stat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            pushDir(path.c_str());
        } else {
            fprintf(stderr, "%s is not a directory.\nSkipping...\n", path.c_str());
        }
        return;
    }
    // Reached only when no suffix exists; the message names the path without a suffix.
    fprintf(stderr, "Unable to stat directory: %s\nSkipping....\n", base.c_str());
}

}  // namespace

// For example, pkgset centos and version 5 give template_dir/centos/conf/centos.conf.5.
std::string package_set_config_path(const PkglinkRun &run) {
    return std::string(template_dir) + "/" + run.pkgset + "/conf/" + run.pkgset + ".conf." +
           run.version;
}

int read_package_set_config(FILE *file, PkglinkRun *run) {
    Section section = Section::kNone;
    bool compatible = false;
    char line[kMaxPath];
    while (fgets(line, sizeof line, file) != nullptr) {
        // Until the first known keyword every line is skipped; only a '%' line can open a section.
        if (section == Section::kNone) {
            if (line[0] == '%') section = section_of(line);
            continue;
        }
        // Inside a section, comment, empty and space-led lines are skipped; a tab-led line is not
        // skipped here but yields an empty word below.
        if (line[0] == '#' || line[0] == '\0' || line[0] == '\n' || line[0] == ' ') continue;
        if (line[0] == '%') {
            // An unknown keyword gives kNone, so the lines up to the next known keyword are
            // ignored.
            section = section_of(line);
            continue;
        }
        if (section == Section::kCompatibility) {
            // The line must start with the OS template: "centos-5-x86_64" suits template
            // "centos-5".
            if (begins_with(line, run->ostemplate.c_str())) compatible = true;
            continue;
        }
        // The word ends at the first space, tab or newline, so "perl \tx" gives perl; a leading
        // '@' is then dropped.
        std::string word(line, strcspn(line, " \t\n"));
        if (!word.empty() && word[0] == '@') word.erase(0, 1);
        // A line without a word would name the package set directory itself.
        if (word.empty()) continue;
        push_package_dir(*run, word);
    }
    // The message is printed even with --force; force only turns the result into 0.
    if (compatible) return 0;
    fprintf(stderr, "%s/%s is not compatible\nwith Container %d with OS template %s installed!\n",
            run->pkgset.c_str(), run->version.c_str(), run->ctid, run->ostemplate.c_str());
    return run->force ? 0 : 1;
}

int package_name_of(const std::string &dir, int slashes, std::string *name) {
    // skip covers template_dir and its '/'. With 2 slashes, template_dir/set/bash/usr/bin finds
    // the '/' after set and the one after bash, so the name is set/bash. template_dir/set/bash
    // finds one '/', which is slashes - 1, so the name runs to the end: set/bash. template_dir/set
    // finds none and fails.
    size_t skip = strlen(template_dir) + 1;
    if (dir.size() < skip) return -1;
    size_t end = skip;
    int found = 0;
    while (found < slashes) {
        size_t slash = dir.find('/', end);
        if (slash == std::string::npos) break;
        found++;
        end = slash + 1;
    }
    if (found < slashes - 1) return -1;
    // When every slash is found the name stops before the last one; otherwise it runs to the end
    // of dir.
    size_t stop = found == slashes ? end - 1 : dir.size();
    name->assign(dir, skip, stop - skip);
    return 0;
}

int add_package_file(PkglinkRun *run, const std::string *package, int dir_fd, const char *name,
                     const std::string &path, const struct stat &st) {
    // O_NOFOLLOW makes the open fail if name is a symbolic link, so only the regular file that the
    // lstat saw is read.
    UniqueFd fd(openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
        if (!quiet) fprintf(stderr, "Unable to open %s for processing!\nSkipping this file.\n", path.c_str());
        return 0;
    }
    char digest[kSizeMd5DigestSize];
    if (sizeMd5Digest(fd.get(), digest, st.st_size) != 0) {
        perror(path.c_str());
        return 0;
    }
    // The key skips template_dir, its '/' and the package name: template_dir/set/a/etc/conf with
    // package set/a gives /etc/conf.
    const char *key = path.c_str() + strlen(template_dir) + 1 + package->size();
    auto *known = static_cast<PkgFileEntry *>(stringTableGet(run->table, key));
    if (known != nullptr) {
        // Only a different digest is reported; in both cases the entry already stored keeps the
        // key.
        if (strcmp(known->digest, digest) != 0 && !quiet) {
            fprintf(stderr, "File collision:\nFile: %s\nPackages: %s and %s\n", key, package->c_str(),
                    known->package->c_str());
        }
        return 0;
    }
    // entries is a deque, so emplace_back keeps earlier entries in place and the table's pointers
    // to them stay valid.
    PkgFileEntry &entry = run->entries.emplace_back();
    entry.package = package;
    memcpy(entry.digest, digest, sizeof digest);
    stringTableSet(run->table, key, &entry);
    run->set_files++;
    run->set_size += st.st_size;
    return 1;
}

bool scan_package_dir(const std::string &dir, const PackageFileFn &on_file) {
    DirStream d(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!d.valid()) {
        perror(dir.c_str());
        return false;
    }
    while (const struct dirent *e = d.next()) {
        std::string path = dir + "/" + e->d_name;
        struct stat st;
        // AT_SYMLINK_NOFOLLOW gives the status of the link itself, so symbolic links, fifos and
        // other types match no branch and are ignored.
        if (fstatat(d.fd(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            perror(path.c_str());
        } else if (S_ISDIR(st.st_mode)) {
            // Subdirectories go back on the stack and are read by later iterations of
            // load_package_set rather than by recursion here.
            pushDir(path.c_str());
        } else if (S_ISREG(st.st_mode)) {
            on_file(d.fd(), e->d_name, path, st);
        }
    }
    return true;
}

int load_package_set(PkglinkRun *run) {
    const char *set = run->pkgset.c_str();
    const char *version = run->version.c_str();
    if (!quiet) {
        fprintf(stderr, "Loading package set %s/%s", set, version);
        fflush(stderr);
    }
    // The table is created only once; a second load adds to the same table.
    if (run->table == nullptr) run->table = stringTableNew(kPackageTableBuckets);
    char *popped;
    // popDir returns a heap string that the caller frees; it is copied first so it can be freed at
    // once.
    while ((popped = popDir()) != nullptr) {
        std::string dir = popped;
        free(popped);
        std::string name;
        // With 2 slashes the name is PKGSET/DIR.
        if (package_name_of(dir, 2, &name) != 0) {
            if (!quiet) {
                fprintf(stderr, "Unable to find slash between pkgset and pkgname in '%s'\n", dir.c_str());
                fprintf(stderr, "Unable to find pkgset and pkgname (EZ: name/version/arch/package) in '%s'\n",
                        dir.c_str());
            }
            continue;
        }
        // A name is added only when it differs from the last one, so a subdirectory popped right
        // after its parent reuses that name; packages is a deque, so the pointer to back() stays
        // valid as more names are added.
        if (run->packages.empty() || run->packages.back() != name) run->packages.push_back(name);
        const std::string *package = &run->packages.back();

        bool scanned = scan_package_dir(dir, [&](int dir_fd, const char *name,
                                                 const std::string &path, const struct stat &st) {
            add_package_file(run, package, dir_fd, name, path, st);
        });
        // A directory that could not be opened prints no progress line.
        if (!scanned) continue;
        if (verbose != 0) {
            fprintf(stderr, "\rLoading package set %s/%s:\t%10d...", set, version,
                    static_cast<int>(run->set_files));
            fflush(stderr);
        }
    }
    if (!quiet) {
        fprintf(stderr, "\rPackage set %s/%s loaded:    %10d files\n", set, version,
                static_cast<int>(run->set_files));
    }
    return 0;
}
