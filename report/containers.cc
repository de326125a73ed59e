/*
 * Collects each container configuration file of a directory into one entry per UUID.
 * read_configured_containers lists the directory, and id_of_name rejects every name that is not
 * "<ID>.conf" with a plain positive decimal ID. read_keys reads UUID and NAME from each remaining
 * file through the ConfigLines helpers. Files without a UUID are dropped, and of files sharing a
 * UUID the lowest ID is kept.
 */
#include "report/containers.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>

#include "support/config_lines.h"

namespace {

// The ID of a configuration file's name "<ID>.conf", or 0.
int id_of_name(std::string_view name) {
    static constexpr std::string_view kSuffix = ".conf";
    if (name.size() <= kSuffix.size() || name.substr(name.size() - kSuffix.size()) != kSuffix)
        return 0;
    std::string digits(name.substr(0, name.size() - kSuffix.size()));
    // A leading zero or non-digit gives 0, so "0.conf", "007.conf" and "x.conf" are skipped.
    if (digits[0] < '1' || digits[0] > '9') return 0;
    char *end = nullptr;
    errno = 0;
    long id = strtol(digits.c_str(), &end, 10);
    // *end catches trailing text such as "12x"; ERANGE or a value above INT_MAX, as in
    // "99999999999", also gives 0.
    if (errno != 0 || *end != '\0' || id > INT_MAX) return 0;
    return static_cast<int>(id);
}

// The UUID and NAME values of the file `path`; false when it cannot be read
// or is no regular file (a FIFO there would block the report).
bool read_keys(const std::string &path, std::string *uuid, std::string *name) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    ConfigLines file(path.c_str());
    if (!file.is_open()) return false;
    std::string line;
    while (file.Next(&line)) {
        ReplaceQuotes(&line);
        if (KeyAt(line, 0, "UUID")) {
            std::string_view value = CutAtSlash(TokenFrom(line, 4));
            // An empty value never overwrites, so "UUID=u-2" followed by "UUID=" keeps u-2.
            if (!value.empty()) uuid->assign(value);
        } else if (KeyAt(line, 0, "NAME")) {
            std::string_view value = TokenFrom(line, 4);
            if (!value.empty()) name->assign(value);
        }
    }
    return !file.failed();
}

}  // namespace

std::map<std::string, ConfiguredContainer> read_configured_containers(const std::string &dir) {
    std::map<std::string, ConfiguredContainer> by_uuid;
    DIR *stream = opendir(dir.c_str());
    if (stream == nullptr) return by_uuid;
    while (struct dirent *de = readdir(stream)) {
        int id = id_of_name(de->d_name);
        if (id == 0) continue;
        std::string uuid, name;
        if (!read_keys(dir + "/" + de->d_name, &uuid, &name) || uuid.empty()) continue;
        // try_emplace adds only a new UUID; for a repeated one the lower ID replaces the entry, so
        // the result does not depend on readdir's order.
        auto [at, added] = by_uuid.try_emplace(uuid, ConfiguredContainer{id, name});
        if (!added && id < at->second.id) at->second = ConfiguredContainer{id, name};
    }
    closedir(stream);
    return by_uuid;
}
