// Small file and error helpers of kqsimhost (internal).
#ifndef KQ_SIM_HOST_UTIL_H_
#define KQ_SIM_HOST_UTIL_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace kqsim {

// Sets the text that last_error() returns.  Always returns -1.
int fail(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Reads the whole file into *data.  0, or -1 (errno set).
int read_file(const std::string &path, std::string *data);

// Creates or truncates `path` with `mode` and writes `data`.  0 or -1.
int write_file(const std::string &path, const std::string &data, mode_t mode = 0644);

// Writes `data` to a temporary file beside `path` and renames it over
// `path`, so that readers see the old or the new content only.  0 or -1.
int replace_file(const std::string &path, const std::string &data, mode_t mode = 0644);

// Appends `data` with one write(2) to `path` (created with mode 0644).
int append_file(const std::string &path, const std::string &data);

// Creates `path` and its missing parents with `mode`.  0 when a directory
// is there afterwards, else -1.
int make_dirs(const std::string &path, mode_t mode = 0755);

bool is_dir(const std::string &path);        // follows links
bool exists_nofollow(const std::string &path);

// Names in directory `path` other than "." and "..", sorted.  0 or -1.
int list_dir(const std::string &path, std::vector<std::string> *names);

// Copies the regular file `from` to `to` (replacing it): content, owner,
// permission bits and times.  0 or -1.
int copy_regular(const std::string &from, const std::string &to);

// Collects the root-relative paths of the regular files below `root` +
// `prefix` (or `prefix` itself when it is a regular file), without
// following symbolic links.  -1 when `root` + `prefix` does not exist.
int collect_files(const std::string &root, const std::string &prefix, std::vector<std::string> *paths);

// Parses a decimal container ID (1 .. 2147483647) into *id.
bool parse_id(const char *text, int *id);

// Joins the words with single spaces.
std::string join(const std::vector<std::string> &words);

}  // namespace kqsim

#endif  // KQ_SIM_HOST_UTIL_H_
