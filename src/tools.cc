/*
 * Runs platform tools through the shell and turns their output into numbers, texts or exported
 * settings. quota_inodes_used and load_ostemplate_prefix read command output through
 * read_command_lines, while kqfs_mounted looks only at the exit status of system().
 * load_ostemplate_prefix and load_package_list publish their results into the exported settings
 * ostemplate_prefix and kqpackages_array. Each keeps its own owner pointer beside the setting, so
 * a reload frees only memory this module allocated.
 */
#include "src/tools.h"

#include <uuid/uuid.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "src/diag.h"
#include "src/magic.h"
#include "src/params.h"
#include "support/host_paths.h"

// Read afresh by each quota_inodes_used call, so the text it points at must stay alive while such
// calls run.
const char *quota_command = kQuotaCommand;

namespace {

// The array and prefix this module stored in the exported settings; only
// these are ever freed (an embedding program may have set its own), and
// each is replaced only together with the setting.
char **owned_packages = nullptr;
char *owned_prefix = nullptr;

// Runs `command` and reads its first `count` lines; -1 when it can't be
// started.
int read_command_lines(const std::string &command, int count, std::vector<std::string> *lines) {
    // The "e" flag makes the pipe close-on-exec. A missing command still yields a pipe, because
    // the shell itself starts, but no lines come out, and callers treat that as failure.
    FILE *pipe = popen(command.c_str(), "re");
    if (pipe == nullptr) return -1;
    char *line = nullptr;
    size_t capacity = 0;
    while (static_cast<int>(lines->size()) < count && getline(&line, &capacity, pipe) >= 0) {
        lines->push_back(line);
    }
    // The rest of the output is drained so that the command never blocks.
    while (getline(&line, &capacity, pipe) >= 0) {
    }
    free(line);
    pclose(pipe);
    return 0;
}

// One word of a blank-, tab- or line-feed-separated list; false at the end.
bool next_word(FILE *in, std::string *word) {
    // Blanks, tabs and line feeds before a word are skipped, so indentation and blank lines never
    // yield an empty word; false comes only at the end of input.
    word->clear();
    int c;
    while ((c = getc(in)) != EOF && (c == ' ' || c == '\t' || c == '\n')) {
    }
    while (c != EOF && c != ' ' && c != '\t' && c != '\n') {
        *word += static_cast<char>(c);
        c = getc(in);
    }
    return !word->empty();
}

void add_package(std::vector<std::string> *entries, std::string entry) {
    debug_at(4, "Package: %s\n", entry.c_str());
    entries->push_back(std::move(entry));
}

// Copies the entries into a null-terminated array grown 10 entries at a
// time.
char **make_array(const std::vector<std::string> &entries) {
    char **array = nullptr;
    size_t capacity = 0;
    // The loop runs once past the last entry to store the terminating null; with 10 entries, slot
    // 10 forces the growth from 10 to 20.
    for (size_t i = 0; i <= entries.size(); i++) {
        if (i + 1 > capacity) {
            capacity += 10;
            auto **grown = static_cast<char **>(realloc(array, capacity * sizeof(char *)));
            if (grown == nullptr) {
                error(1, errno, "Failed to allocate %d",
                      static_cast<int>(capacity * sizeof(char *)));
            }
            array = grown;
        }
        array[i] = i < entries.size() ? strdup_or_die(entries[i].c_str()) : nullptr;
    }
    return array;
}

}  // namespace

int kqfs_mounted(const char *path) {
    // These characters could close the double-quoted grep pattern or be expanded by the shell, so
    // such a path is refused before any command is built.
    if (strpbrk(path, "\"$`\\\n") != nullptr) {
        error_report(EINVAL, "can't check the mount of '%s'", path);
        return 0;
    }
    std::string command =
        std::string("grep \"kqfs\" ") + "/proc/mounts" + " | grep -q \":" + path + " \" ";
    // The trailing space in the pattern keeps "/a" from matching a mount of "/a/b", whose line
    // holds ":/a/b " instead.
    return system(command.c_str()) == 0 ? 1 : 0;
}

int quota_inodes_used(int ctid) {
    char command[256];
    snprintf(command, sizeof command, "%s -b stat %d 2>/dev/null", quota_command, ctid);
    std::vector<std::string> lines;
    if (read_command_lines(command, 2, &lines) != 0) return -1;
    int a, b, c;
    if (lines.empty() || sscanf(lines[0].c_str(), "%14i %14i %14i", &a, &b, &c) != 3) {
        debug_at(4, "Error while reading block quota for VPS %d\n", ctid);
        return -1;
    }
    // a, b and c are overwritten here, so the block line is only checked for form and the result
    // is the first number of the inode line; %i also reads "0x10" as 16.
    if (lines.size() < 2 || sscanf(lines[1].c_str(), "%14i %14i %14i", &a, &b, &c) != 3) {
        debug_at(4, "Error while reading inode quota for VPS %d\n", ctid);
        return -2;
    }
    return a;
}

char *load_ostemplate_prefix(const char *conf_file) {
    char *ostemplate = read_parameter_from(conf_file, "OSTEMPLATE");
    bool usable = ostemplate != nullptr && *ostemplate != '\0';
    for (const char *p = ostemplate; usable && *p != '\0'; p++) {
        // The value is pasted unquoted into a shell command, so "c;touch x" is refused here and no
        // command runs.
        usable = isalnum(static_cast<unsigned char>(*p)) || strchr("._-", *p) != nullptr;
    }
    if (!usable) {
        debug_at(4, "Failed to read OSTEMPLATE from %s\n", conf_file);
        free(ostemplate);
        return nullptr;
    }
    std::vector<std::string> lines;
    int started =
        read_command_lines(std::string("kqpkg info -q ") + ostemplate + " config_path", 1, &lines);
    free(ostemplate);
    if (started != 0 || lines.empty()) {
        debug_at(4, "Failed to get config_path\n");
        return nullptr;
    }
    std::string line = lines[0];
    if (!line.empty() && line.back() == '\n') line.pop_back();
    size_t root_len = strlen(kDefaultTemplateDir);
    size_t begin = line.compare(0, root_len, kDefaultTemplateDir) == 0
                       ? line.find_first_not_of('/', root_len)
                       : std::string::npos;
    size_t end = begin;
    // The first two slashes found are stepped over and the third is kept, so end stops at the
    // slash after the third component: "centos/5/x86_64/config" gives "centos/5/x86_64". With no
    // third slash, end is npos.
    for (int component = 0; component < 3 && end != std::string::npos; component++) {
        end = line.find('/', end);
        if (end != std::string::npos && component < 2) end++;
    }
    // The prefix must be followed by more of the path.
    if (begin == std::string::npos || end == std::string::npos || end - begin < 5) {
        debug_at(2, "Wrong config_path: %s\n", line.c_str());
        return nullptr;
    }
    std::string prefix = line.substr(begin, end - begin);
    debug_at(4, "Prefix: %s\n", prefix.c_str());
    char *stored = strdup_or_die(prefix.c_str());
    free(owned_prefix);  // the setting no longer points at it
    ostemplate_prefix = owned_prefix = stored;
    // A separate copy, so the caller can free it without affecting the setting.
    return strdup_or_die(prefix.c_str());
}

char **load_package_list(const char *list_file) {
    FILE *in = fopen(list_file, "re");
    if (in == nullptr) error(1, errno, "Unable to open '%s'", list_file);
    std::vector<std::string> entries;
    std::string name, arch, version;
    while (next_word(in, &name)) {
        if (!next_word(in, &arch)) error(1, 0, "Failed to read arch from %s", list_file);
        if (!next_word(in, &version)) error(1, 0, "Failed to read version from %s", list_file);
        std::string escaped = version;
        size_t colon = escaped.find(':');
        // Only the first colon is replaced: version "1:1.2.3" gives "zlib_1%3a1.2.3_i386", and
        // because the version holds a colon the "-0:" form is skipped.
        if (colon != std::string::npos) escaped.replace(colon, 1, "%3a");
        add_package(&entries, name + "_" + escaped + "_" + arch);
        add_package(&entries, name + "-" + version + "." + arch);
        if (colon == std::string::npos) add_package(&entries, name + "-0:" + version + "." + arch);
    }
    if (ferror(in)) error(1, errno, "Failed to read name from %s", list_file);
    fclose(in);
    char **array = make_array(entries);
    // The new array is complete before the old one is freed. owned_packages is used rather than
    // kqpackages_array, so an array placed in the setting from outside this module is never freed.
    if (owned_packages != nullptr) {
        for (char **p = owned_packages; *p != nullptr; p++) free(*p);
        free(owned_packages);
    }
    kqpackages_array = owned_packages = array;
    return array;
}

char *new_uuid_string() {
    uuid_t id;
    uuid_generate(id);
    char text[37];
    uuid_unparse_lower(id, text);
    return strdup_or_die(text);
}
