/*
 * Parses KEY=value configuration text into a map, and adds a word to one key's space-separated
 * list inside a file. split_lines cuts the text into lines, and split_line turns each line into a
 * trimmed key and an unquoted value. conf_parse, conf_read and conf_add_word all use these two
 * helpers, so they agree on which lines assign a key. When a key is assigned more than once,
 * conf_parse keeps the last value, and conf_add_word edits that same last line.
 */
#include "sim/host/conf.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <vector>

#include "sim/host/host.h"
#include "sim/host/util.h"

namespace kqsim {

namespace {

std::string trim(const std::string &s) {
    // Carriage returns count as blanks, so CRLF files parse like LF files; for example, " A=1\r"
    // becomes "A=1".
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// Splits a line into key and raw value; false when it is no assignment.
bool split_line(const std::string &line, std::string *key, std::string *value) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) return false;
    *key = trim(line.substr(0, eq));
    // A key that begins with '#' marks a commented-out assignment such as "#KEY=x". A line with
    // '=' but no key text is skipped as well.
    if (key->empty() || (*key)[0] == '#') return false;
    std::string v = trim(line.substr(eq + 1));
    // Only one pair of enclosing quotes is stripped, and a lone '"' stays as it is. Any later '='
    // signs remain part of the value.
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    *value = v;
    return true;
}

std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        // The last line needs no newline. A trailing newline adds no empty final line, and empty
        // text gives no lines at all.
        if (nl == std::string::npos) nl = text.size();
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

}  // namespace

void conf_parse(const std::string &text, int id, std::map<std::string, std::string> *values) {
    values->clear();
    for (const std::string &line : split_lines(text)) {
        std::string key, value;
        if (!split_line(line, &key, &value)) continue;
        size_t pos = value.find("$VEID");
        // Only the first "$VEID" is replaced; 5 is its length. With id 101, "/kq/private/$VEID"
        // becomes "/kq/private/101".
        if (pos != std::string::npos) value.replace(pos, 5, std::to_string(id));
        (*values)[key] = value;
    }
}

int conf_read(const std::string &path, int id, std::map<std::string, std::string> *values) {
    std::string text;
    if (read_file(path, &text) != 0) return fail("cannot read %s: %s", path.c_str(), strerror(errno));
    conf_parse(text, id, values);
    return 0;
}

bool word_in_list(const std::string &list, const std::string &word) {
    if (word.empty()) return false;
    size_t pos = 0;
    while ((pos = list.find(word, pos)) != std::string::npos) {
        bool starts = pos == 0 || list[pos - 1] == ' ';
        size_t end = pos + word.size();
        bool ends = end == list.size() || list[end] == ' ';
        if (starts && ends) return true;
        // Advancing by one character rather than past the match finds "b" in "ab b". The hit at 1
        // is preceded by 'a' and is rejected; the hit at 3 has a space before it and the end after
        // it. Only spaces separate words.
        pos += 1;
    }
    return false;
}

int conf_add_word(const std::string &path, const std::string &key, const std::string &word) {
    std::string text;
    if (read_file(path, &text) != 0) return fail("cannot read %s: %s", path.c_str(), strerror(errno));
    std::vector<std::string> lines = split_lines(text);
    int last = -1;
    std::string list;
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string k, v;
        if (split_line(lines[i], &k, &v) && k == key) {
            last = static_cast<int>(i);
            list = v;
        }
    }
    // The check runs on the raw value of the last assignment, so $VEID is not expanded. A word
    // already in the list returns 0 before the file is rewritten.
    if (last >= 0 && word_in_list(list, word)) return 0;
    std::string line = key + "=\"" + (list.empty() ? word : list + " " + word) + "\"";
    if (last >= 0)
        lines[static_cast<size_t>(last)] = line;
    else
        lines.push_back(line);
    std::string out;
    for (const std::string &l : lines) out += l + "\n";
    struct stat st;
    // Keeps the file's permission bits across the rewrite, falling back to 0644 only when stat
    // fails.
    mode_t mode = stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
    if (replace_file(path, out, mode) != 0) return fail("cannot rewrite %s: %s", path.c_str(), strerror(errno));
    return 0;
}

}  // namespace kqsim
