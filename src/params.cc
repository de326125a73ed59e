/*
 * Reads and changes NAME="VALUE" parameters in a container's configuration file,
 * param_conf_dir/ID.conf followed through symbolic links. Reads scan the whole file and keep the
 * last matching line. set_parameter() and add_parameter_word() read the current value first, then
 * either append a line or rewrite the matching lines with sed. Every failure calls error() with
 * status 1 instead of returning.
 */
#include "src/params.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "src/diag.h"
#include "src/path.h"
#include "support/config.h"

// Read on each conf_file() call, so tests can redirect it before calling anything here.
const char *param_conf_dir = kContainerConfigDir;

namespace {

constexpr int kMaxLinks = 100;

// The resolved configuration file of container `ctid`.
std::string conf_file(int ctid) {
    char path[KQFS_PATH_MAX];
    int n = snprintf(path, sizeof path, "%s/%d.conf", param_conf_dir, ctid);
    // A negative or truncated snprintf result and a -1 from resolve_links() (over 100 links, or a
    // result too long for the buffer) all end as ENAMETOOLONG.
    if (n < 0 || static_cast<size_t>(n) >= sizeof path || resolve_links(path, sizeof path) < 0) {
        error(1, ENAMETOOLONG, "Can't stat '%s/%d.conf'", param_conf_dir, ctid);
    }
    return path;
}

// Only a non-empty run of letters, digits and underscores passes, since the name goes unquoted
// into the sed pattern.
bool plain_word(const char *s) {
    if (*s == '\0') return false;
    for (; *s != '\0'; s++) {
        if (!isalnum(static_cast<unsigned char>(*s)) && *s != '_') return false;
    }
    return true;
}

bool sed_value(const char *s) { return strpbrk(s, "'#\\&\n") == nullptr; }

// The path follows the sed script unquoted, so only these plain characters pass, and an empty path
// is refused.
bool shell_path(const char *s) {
    if (*s == '\0') return false;
    for (; *s != '\0'; s++) {
        if (!isalnum(static_cast<unsigned char>(*s)) && strchr("._-/+,:@%", *s) == nullptr) {
            return false;
        }
    }
    return true;
}

void log_new(const char *name, const char *value) {
    debug_at(4, "new parameter: %s=\"%s\"\n", name, value);
}

}  // namespace

int resolve_links(char *path, size_t size) {
    std::string current = path;
    int links = 0;
    while (true) {
        struct stat st;
        if (lstat(current.c_str(), &st) != 0) error(1, errno, "Can't stat '%s'", current.c_str());
        if (!S_ISLNK(st.st_mode)) break;
        // Checked before each readlink: a path that is still a link after 100 links, as with two
        // links naming each other, gives -1.
        if (links == kMaxLinks) return -1;
        char target[KQFS_PATH_MAX];
        ssize_t n = readlink(current.c_str(), target, sizeof target - 1);
        if (n < 0) error(1, errno, "Can't read link '%s'", current.c_str());
        target[n] = '\0';
        if (target[0] == '/') {
            current = target;
        } else {
            // A relative target replaces the last component: "/d/links/step" with target "../x"
            // becomes "/d/links/../x", with no normalization; a name without a slash takes the
            // target as it stands.
            size_t slash = current.rfind('/');
            current = slash == std::string::npos ? std::string(target)
                                                 : current.substr(0, slash + 1) + target;
        }
        links++;
    }
    debug_at(4, "real path '%s'\n", current.c_str());
    // The buffer is written only here, so a -1 return leaves the caller's path as it was.
    if (current.size() >= size) {
        error_report(ENAMETOOLONG, "Can't stat '%s'", current.c_str());
        return -1;
    }
    memcpy(path, current.c_str(), current.size() + 1);
    return links;
}

char *read_parameter_from(const char *file, const char *name) {
    FILE *in = fopen(file, "re");
    if (in == nullptr) error(1, errno, "Unable to open '%s'", file);
    size_t name_len = strlen(name);
    char *line = nullptr;
    size_t capacity = 0;
    std::string value;
    bool found = false;
    while (getline(&line, &capacity, in) >= 0) {
        // The name is matched as a prefix at column 0 and the last match wins. The delimiters drop
        // '=' and quotes, so VE_ROOT against 'VE_ROOTS="/longer/name"' leaves 'S="/longer/name"'
        // and yields "S"; an indented line never matches.
        if (strncmp(line, name, name_len) != 0) continue;
        char *rest = line + name_len;
        char *save = nullptr;
        const char *token = strtok_r(rest, "\"\t=\n", &save);
        value = token != nullptr ? token : "";
        found = true;
    }
    free(line);
    fclose(in);
    if (!found) {
        debug_at(4, "Unable to load %s from '%s'\n", name, file);
        return nullptr;
    }
    debug_at(4, "%s=\"%s\" from %s\n", name, value.c_str(), file);
    return strdup_or_die(value.c_str());
}

char *read_parameter(int ctid, const char *name) {
    return read_parameter_from(conf_file(ctid).c_str(), name);
}

int append_parameter(int ctid, const char *name, const char *value) {
    std::string file = conf_file(ctid);
    FILE *out = fopen(file.c_str(), "a+e");
    if (out == nullptr) error(1, errno, "Unable to open %s.\n", file.c_str());
    // A last line without its line feed would take the new one in.
    bool needs_newline = false;
    // fseek to -1 fails on an empty file, so no line feed is added there; with "a+" every write
    // still goes to the end.
    if (fseek(out, -1, SEEK_END) == 0) needs_newline = fgetc(out) != '\n';
    bool ok = (!needs_newline || fputc('\n', out) != EOF) &&
              fprintf(out, "%s=\"%s\"\n", name, value) >= 0 && fflush(out) == 0;
    // errno is kept before fclose() can change it; a close failure reports its own errno only when
    // the writes had succeeded.
    int saved = errno;
    if (fclose(out) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (!ok) error(1, saved, "Error during write to file '%s'\n", file.c_str());
    return 0;
}

int replace_parameter(int ctid, const char *name, const char *value) {
    std::string file = conf_file(ctid);
    if (!plain_word(name) || !sed_value(value) || !shell_path(file.c_str())) {
        error(1, EINVAL, "Warning: Some error occur during correction config %s \n", file.c_str());
    }
    // The pattern needs "NAME=" at the start of a line, so setting B leaves a line BB="..." alone.
    std::string command =
        std::string("sed -i 's#\\(^") + name + "=\\).*#\\1\"" + value + "\"#g' " + file;
    debug_at(4, "execute: %s \n", command.c_str());
    int status = system(command.c_str());
    if (status != 0) {
        error(1, 0, "Warning: Some error occur during correction config %s \n", file.c_str());
    }
    return 0;
}

int set_parameter(int ctid, const char *name, const char *value) {
    char *current = read_parameter(ctid, name);
    if (current == nullptr) {
        log_new(name, value);
        append_parameter(ctid, name, value);
    } else if (strcmp(current, value) != 0) {
        log_new(name, value);
        replace_parameter(ctid, name, value);
    }
    free(current);
    return 0;
}

int add_parameter_word(int ctid, const char *name, const char *word) {
    char *current = read_parameter(ctid, name);
    if (current == nullptr) {
        log_new(name, word);
        append_parameter(ctid, name, word);
    } else if (strstr(current, word) == nullptr) {
        std::string value = current;
        // Trailing blanks and tabs go first: "base  " plus "extra" gives "base extra"; a value of
        // only blanks becomes " extra".
        size_t end = value.find_last_not_of(" \t");
        value.erase(end == std::string::npos ? 0 : end + 1);
        value += " ";
        value += word;
        log_new(name, value.c_str());
        replace_parameter(ctid, name, value.c_str());
    }
    free(current);
    return 0;
}

char *private_area_of(int ctid) {
    char *value = read_parameter(ctid, "VE_PRIVATE");
    if (value == nullptr) {
        error(1, 0, "Can't read from %s config for CT %d.\n", conf_file(ctid).c_str(), ctid);
    }
    std::string area = value;
    free(value);
    size_t at = area.find("$VEID");
    // Only the first "$VEID" (5 characters) is replaced: "/p/$VEID/$VEID" for CT 101 gives
    // "/p/101/$VEID".
    if (at != std::string::npos) area.replace(at, 5, std::to_string(ctid));
    debug_at(4, "private area of CT %d: '%s'\n", ctid, area.c_str());
    return strdup_or_die(area.c_str());
}
