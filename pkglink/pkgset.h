// Package sets: the package-set configuration file and loading the package
// files into the package file table.
//
// A package set lives in template_dir/PKGSET: its configuration file
// conf/PKGSET.conf.VERSION names the package directories (section
// "%version" or "%base_version": one word a line, found as WORD, WORD_i386
// or WORD_all) and the OS templates it suits (section "%compatible_sets" or
// "%basedir": a line that begins with the container's OS template).  A
// package file's key is its root-relative path: its path after
// template_dir, "/" and the package name "PKGSET/DIR".
#ifndef KQ_PKGLINK_PKGSET_H_
#define KQ_PKGLINK_PKGSET_H_

#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <string>

#include "pkglink/run.h"

// Exit code when the package-set configuration file cannot be opened.
inline constexpr int kExitNoPkgsetConfig = -4;

// "template_dir/PKGSET/conf/PKGSET.conf.VERSION".
std::string package_set_config_path(const PkglinkRun &run);

// Reads the package-set configuration `file` line by line (lines of up to
// 4095 characters): pushes every package directory found onto the
// directory stack (messages for words that are not directories or not
// found; a line without a word is ignored) and tests compatibility with
// run->ostemplate.  Returns 0, or 1 when the set is not compatible and
// --force is not given ("%s/%s is not compatible\nwith Container %d with OS
// template %s installed!\n" is printed in both cases).
int read_package_set_config(FILE *file, PkglinkRun *run);

// The package name of `dir` below template_dir: the text after template_dir
// and "/", up to but not including its `slashes`-th "/" (or all of it when
// it has fewer).  Returns 0, or -1 when the text has fewer than
// `slashes` - 1 "/" characters (or `dir` is shorter than template_dir and
// "/").  Package-set mode uses 2 slashes, single-package mode 4.
int package_name_of(const std::string &dir, int slashes, std::string *name);

// Reads the package directory `dir` (the template area is the host's own;
// its entries are examined without following links): pushes every
// subdirectory onto the directory stack and hands every regular file to
// `on_file` with the directory's descriptor, the entry's name, its path and
// its lstat status.  What cannot be read is reported with its path
// (perror); false when `dir` itself cannot be opened.
using PackageFileFn = std::function<void(int dir_fd, const char *name, const std::string &path,
                                         const struct stat &st)>;
bool scan_package_dir(const std::string &dir, const PackageFileFn &on_file);

// Creates the package file table (1024 buckets) and fills it from the
// package directories on the directory stack and their subdirectories,
// popping until the stack is empty.  Prints the loading progress and the
// count unless quiet.  Returns 0.
int load_package_set(PkglinkRun *run);

// Adds the regular file `name` of the open directory `dir_fd`, whose path
// is `path` (its lstat in `st`), of package `package` to the table: digest over st->st_size; an identical file already under the
// key is skipped silently, a different one is reported as a collision (the
// first package keeps the key).  Returns 1 when added, 0 when skipped.
// REQUIRES: run->table.
int add_package_file(PkglinkRun *run, const std::string *package, int dir_fd, const char *name,
                     const std::string &path, const struct stat &st);

#endif  // KQ_PKGLINK_PKGSET_H_
