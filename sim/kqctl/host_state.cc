/*
 * Implements the host-state readers over the directory named by KQSIM_HOST. host_dir yields that
 * directory and host_path prefixes fixed paths with it. The readers load files below it through
 * read_text_file, then pass the text to parse_conf_text, trimmed_lines or parse_id. A missing
 * global configuration, mount table or layout table reads as an empty text. A container's own
 * configuration file must exist. Failures go through fail, which sets errno and returns -1, and no
 * state is kept between calls.
 */
#include "sim/kqctl/host_state.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace kqsim::state {

namespace {

void set_error(std::string *error, const std::string &text) {
    if (error != nullptr) *error = text;
}

// Stores the message first and sets errno last, so a caller can test errno right after the -1.
int fail(int err, std::string *error, const std::string &text) {
    set_error(error, text);
    errno = err;
    return -1;
}

std::string system_error(int err) { return strerror(err); }

// Reads `path`; a missing file gives an empty text.
int read_optional(const std::string &path, std::string *text, std::string *error) {
    if (read_text_file(path, text) == 0) return 0;
    // errno is saved before anything else runs; only ENOENT becomes success with an empty text,
    // and any other error is reported with the path.
    int err = errno;
    if (err == ENOENT) {
        text->clear();
        return 0;
    }
    return fail(err, error, path + ": " + system_error(err));
}

// Lines of `text` with surrounding blanks removed.
std::vector<std::string> trimmed_lines(const std::string &text) {
    std::vector<std::string> lines;
    size_t start = 0;
    // Splits on line feeds only. A last line without a feed is still returned, but a trailing feed
    // adds no empty line: "a\n\nb\n" gives "a", "", "b".
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        size_t b = start, e = end;
        while (b < e && strchr(" \t\r", text[b]) != nullptr) b++;
        while (e > b && strchr(" \t\r", text[e - 1]) != nullptr) e--;
        lines.push_back(text.substr(b, e - b));
        // Steps past the feed; when end was set to text.size() this ends the loop.
        start = end + 1;
    }
    return lines;
}

bool is_directory(const std::string &path) {
    struct stat st;
    // stat follows symbolic links, so a link to a directory counts as a directory.
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

int host_dir(std::string *host, std::string *error) {
    const char *value = getenv("KQSIM_HOST");
    if (value == nullptr || value[0] == '\0') {
        // Every reader needs H, so this is the one place that reports an unset or empty
        // KQSIM_HOST.
        return fail(ENOSYS, error, "no simulated host: KQSIM_HOST is not set");
    }
    *host = value;
    return 0;
}

std::string host_path(const std::string &host, const std::string &fixed) { return host + fixed; }

int read_template_dir(const std::string &host, std::string *dir, std::string *error) {
    std::string text;
    if (read_optional(host_path(host, kGlobalConfigPath), &text, error) != 0) return -1;
    ConfValues values;
    std::string ignored;
    // Parsed leniently with an empty $VEID and the messages discarded, so a malformed global file
    // never fails here.
    parse_conf_text(text, "", true, &values, &ignored);
    auto it = values.find("TEMPLATE");
    *dir = it != values.end() ? it->second : kDefaultTemplateDir;
    return 0;
}

int read_mounted_ids(const std::string &host, std::vector<int> *ids, std::string *error) {
    ids->clear();
    std::string text;
    if (read_optional(host + "/sim/mounts", &text, error) != 0) return -1;
    *ids = parse_mounted_ids(text);
    return 0;
}

std::vector<int> parse_mounted_ids(const std::string &text) {
    std::vector<int> ids;
    for (const std::string &line : trimmed_lines(text)) {
        int id;
        // Lines that are not a whole decimal ID, such as "junk", are skipped without error.
        if (parse_id(line, &id)) ids.push_back(id);
    }
    return ids;
}

int read_container_conf(const std::string &host, int id, ConfValues *values, std::string *error) {
    std::string path = host_path(host, kContainerConfigDir) + "/" + std::to_string(id) + ".conf";
    std::string text;
    // read_optional is not used here, so a missing file fails with ENOENT; kqctl_get_env_status
    // relies on this to report an unknown container.
    if (read_text_file(path, &text) != 0) {
        int err = errno;
        return fail(err, error, path + ": " + system_error(err));
    }
    std::string message;
    int line = parse_conf_text(text, std::to_string(id), false, values, &message);
    // The message has the form "PATH:LINE: description", e.g. ".../101.conf:3: ...".
    if (line != 0) return fail(EINVAL, error, path + ":" + std::to_string(line) + ": " + message);
    return 0;
}

int layout_version(const std::string &host, const std::string &private_path, std::string *error) {
    std::string text;
    if (read_optional(host + "/sim/layouts", &text, error) != 0) return -1;
    bool listed = false;
    int listed_version = 0;
    for (const std::string &line : trimmed_lines(text)) {
        // A line is "PATH VERSION". For "/p/big   7", blank is the last space, and path_end is the
        // index of "g" because it is the last non-blank at or before blank.
        size_t blank = line.find_last_of(" \t");
        if (blank == std::string::npos) continue;
        size_t path_end = line.find_last_not_of(" \t", blank);
        if (path_end == std::string::npos) continue;
        int version;
        // Both the prefix and the length must match, so "/p/fs4/" does not match an entry
        // "/p/fs4".
        if (line.compare(0, path_end + 1, private_path) == 0 && path_end + 1 == private_path.size() &&
            parse_id(line.substr(blank + 1), &version)) {
            listed = true;  // a later line for the same path wins
            listed_version = version;
        }
    }
    // A listed value is returned as it stands, even -1, with *error left untouched.
    if (listed) return listed_version;
    struct stat st;
    if (stat(private_path.c_str(), &st) != 0) {
        int err = errno;
        // A missing area returns -1 through fail, so errno and *error describe the stat failure.
        fail(err, error, "private area " + private_path + ": " + system_error(err));
        return -1;
    }
    std::string fs = private_path + "/fs";
    if (!is_directory(fs)) return 0;
    // lstat does not follow the link, so even a dangling VERSION symlink gives 4.
    return lstat((fs + "/VERSION").c_str(), &st) == 0 ? 4 : 3;
}

std::string private_root(const std::string &ve_private) {
    std::string fs = ve_private + "/fs";
    return is_directory(fs) ? fs + "/root" : ve_private + "/root";
}

std::string version_link_dir(const std::string &ve_private, int layout) {
    // Layouts 3 and below keep the link beside root; layout 4 moves it into fs, as
    // layout_version's rule implies.
    return layout < 4 ? ve_private : ve_private + "/fs";
}

bool parse_id(const std::string &text, int *id) {
    if (text.empty()) return false;
    errno = 0;
    char *end = nullptr;
    long value = strtol(text.c_str(), &end, 10);
    // end must reach the final NUL, so "12x" fails; the range check matters where long is wider
    // than int.
    if (errno != 0 || end == text.c_str() || *end != '\0' || value < INT_MIN || value > INT_MAX) {
        return false;
    }
    // strtol skips leading whitespace itself, so " 5" would parse as 5 without this check on the
    // first character.
    if (strchr("+-0123456789", text[0]) == nullptr) return false;  // no leading blanks
    *id = static_cast<int>(value);
    return true;
}

}  // namespace kqsim::state
