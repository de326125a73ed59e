/*
 * Reads a configuration file one whole line at a time with getline into a heap buffer that grows
 * as needed and is freed by the destructor. The free helpers then find keys and values in a line
 * by position and by the separator set.
 */
#include "support/config_lines.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "support/alloc.h"
#include "support/regular_file.h"

namespace {

// These end a key in KeyAt and bound a token in TokenFrom.
constexpr char kSeparators[] = " \t=\n";

}  // namespace

ConfigLines::ConfigLines(const char *path) : file_(open_config_file(path)) {}

ConfigLines::~ConfigLines() {
    if (file_ != nullptr) fclose(file_);
    free(buffer_);
}

bool ConfigLines::Next(std::string *line) {
    // Cleared so that, after getline fails, the errno passed on comes from this call, and a plain
    // end of file passes 0.
    errno = 0;
    ssize_t n = getline(&buffer_, &capacity_, file_);
    if (n < 0) {
        exit_if_out_of_memory(errno);
        return false;
    }
    // The length comes from n rather than strlen, so a NUL byte inside the line is kept.
    line->assign(buffer_, static_cast<size_t>(n));
    return true;
}

bool ConfigLines::failed() const { return file_ == nullptr || ferror(file_) != 0; }

void ReplaceQuotes(std::string *line) {
    for (char &c : *line) {
        if (c == '"') c = ' ';
    }
}

bool KeyAt(std::string_view line, size_t at, std::string_view key) {
    if (line.size() < at || line.substr(at, key.size()) != key) return false;
    size_t end = at + key.size();
    return end == line.size() || std::string_view(kSeparators).find(line[end]) != std::string_view::npos;
}

std::string_view TokenFrom(std::string_view line, size_t from) {
    if (from > line.size()) return {};
    size_t start = line.find_first_not_of(kSeparators, from);
    if (start == std::string_view::npos) return {};
    size_t end = line.find_first_of(kSeparators, start);
    if (end == std::string_view::npos) end = line.size();
    return line.substr(start, end - start);
}

std::string_view CutAtSlash(std::string_view value) {
    return value.substr(0, value.find('/'));
}

bool CopyValue(std::string_view value, char *buf, size_t size) {
    if (value.size() >= size) return false;
    memcpy(buf, value.data(), value.size());
    buf[value.size()] = '\0';
    return true;
}

std::string ConfPath(const char *conf_dir, int veid) {
    return std::string(conf_dir) + "/" + std::to_string(veid) + ".conf";
}
