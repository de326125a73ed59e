// Line reading and value cutting shared by the configuration readers.
#ifndef KQ_SUPPORT_CONFIG_LINES_H_
#define KQ_SUPPORT_CONFIG_LINES_H_

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

// Reads a text file one whole physical line at a time, however long.
class ConfigLines {
 public:
    explicit ConfigLines(const char *path);
    ~ConfigLines();
    ConfigLines(const ConfigLines &) = delete;
    ConfigLines &operator=(const ConfigLines &) = delete;

    // Whether the file could be opened.
    bool is_open() const { return file_ != nullptr; }

    // The next line with its newline (none on an unterminated last line)
    // in *line; false at the end of the file or on a read error.
    // REQUIRES: is_open().
    bool Next(std::string *line);

    // Whether reading stopped because of an error rather than the end.
    bool failed() const;

 private:
    FILE *file_;
    char *buffer_ = nullptr;
    size_t capacity_ = 0;
};

// Every double quote of *line becomes a space.
void ReplaceQuotes(std::string *line);

// Whether `line` holds `key` at `at` as a whole word: followed by one of
// space, tab, "=" and newline, or by the end of the line.
bool KeyAt(std::string_view line, size_t at, std::string_view key);

// The first run of characters other than space, tab, "=" and newline at
// or after `from` (empty if there is none).
std::string_view TokenFrom(std::string_view line, size_t from);

// `value` up to its first "/".
std::string_view CutAtSlash(std::string_view value);

// Copies `value` with its terminator into buf when it fits in `size`
// bytes; false (buf untouched) otherwise.
bool CopyValue(std::string_view value, char *buf, size_t size);

// "<conf_dir>/<veid>.conf".
std::string ConfPath(const char *conf_dir, int veid);

#endif  // KQ_SUPPORT_CONFIG_LINES_H_
