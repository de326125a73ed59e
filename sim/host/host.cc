// Host creation, container records and the mount list.
#include "sim/host/host.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <map>

#include "sim/host/conf.h"
#include "sim/host/util.h"
#include "support/host_paths.h"

namespace kqsim {

namespace {

// Directories created below a new host directory, given relative to it.
const char *const kHostDirs[] = {
    "etc/sysconfig/kq-scripts", "kq/lock", "kq/template/vc", "kq/template/kqcaches", "kq/private",
    "kq/root", "var/spool/corvanta", "sim/quota", "sim/fail",
};

bool plain_word(const std::string &s) {
    if (s.empty()) return false;
    // Rejects blanks, control characters, quotes, backslashes and DEL, so the word can be placed
    // inside KEY="..." without breaking the quoting.
    for (char c : s)
        if (c <= ' ' || c == '"' || c == '\'' || c == '\\' || c == 0x7f) return false;
    return true;
}

// Rewrites sim/layouts so that it holds `line` for `private_path` (or
// nothing for it when `line` is empty).
int set_layout_line(const Host &host, const std::string &private_path, const std::string &line) {
    std::string path = host.dir + "/sim/layouts", text, out;
    // A missing layouts file is treated as empty.
    if (read_file(path, &text) != 0 && errno != ENOENT) return fail("cannot read %s: %s", path.c_str(), strerror(errno));
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        std::string l = text.substr(start, nl - start);
        // Drops blank lines and the old line for private_path. The trailing space keeps
        // "/kq/private/10" from matching "/kq/private/101".
        if (!l.empty() && l.compare(0, private_path.size() + 1, private_path + " ") != 0) out += l + "\n";
        start = nl + 1;
    }
    if (!line.empty()) out += line + "\n";
    if (replace_file(path, out) != 0) return fail("cannot write %s: %s", path.c_str(), strerror(errno));
    return 0;
}

}  // namespace

int host_create(const std::string &dir, Host *host) {
    if (dir.empty()) return fail("no host directory given");
    if (make_dirs(dir) != 0) return fail("cannot create %s: %s", dir.c_str(), strerror(errno));
    std::vector<std::string> names;
    if (list_dir(dir, &names) != 0) return fail("cannot read %s: %s", dir.c_str(), strerror(errno));
    // Refuses a non-empty directory, so an existing host or other files are never overlaid.
    if (!names.empty()) return fail("%s is not empty", dir.c_str());
    char real[PATH_MAX];
    // Resolves to an absolute canonical path, which every later path is built on.
    if (realpath(dir.c_str(), real) == nullptr) return fail("%s: %s", dir.c_str(), strerror(errno));
    Host h{real};
    for (const char *d : kHostDirs)
        if (make_dirs(h.dir + "/" + d) != 0) return fail("cannot create %s/%s: %s", real, d, strerror(errno));
    if (write_file(h.dir + kGlobalConfigPath,
                   std::string("TEMPLATE=\"") + kDefaultTemplateDir + "\"\n") != 0 ||
        write_file(h.dir + "/sim/mounts", "") != 0 || write_file(h.dir + "/sim/layouts", "") != 0 ||
        write_file(h.dir + "/sim/log", "") != 0)
        return fail("cannot write the files of %s: %s", real, strerror(errno));
    *host = h;
    return 0;
}

int host_open(const std::string &dir, Host *host) {
    char real[PATH_MAX];
    if (realpath(dir.c_str(), real) == nullptr) return fail("%s: %s", dir.c_str(), strerror(errno));
    std::string d = real;
    struct stat st;
    // Both markers written by host_create must be present: the global configuration and sim/.
    if (stat((d + kGlobalConfigPath).c_str(), &st) != 0 || !is_dir(d + "/sim"))
        return fail("%s is not a simulated host (no etc/sysconfig/kq or sim/)", real);
    host->dir = d;
    return 0;
}

// view_path is an absolute path as seen inside the simulated host; "/kq/private/101" becomes
// host.dir + "/kq/private/101".
std::string host_path(const Host &host, const std::string &view_path) { return host.dir + view_path; }

std::string template_dir(const Host &host) { return host.dir + kDefaultTemplateDir; }

std::string conf_path(const Host &host, int id) {
    return host.dir + kContainerConfigDir + "/" + std::to_string(id) + ".conf";
}

int conf_value(const Host &host, int id, const std::string &key, std::string *value) {
    std::map<std::string, std::string> values;
    if (conf_read(conf_path(host, id), id, &values) != 0) return -1;
    auto it = values.find(key);
    if (it == values.end()) return fail("no %s in the configuration of container %d", key.c_str(), id);
    *value = it->second;
    return 0;
}

std::string private_dir(const Host &host, int id) {
    std::string v;
    // conf_read expands $VEID, so "/kq/private/$VEID" yields the container's own directory.
    return conf_value(host, id, "VE_PRIVATE", &v) == 0 ? host_path(host, v) : "";
}

std::string root_dir(const Host &host, int id) {
    std::string v;
    return conf_value(host, id, "VE_ROOT", &v) == 0 ? host_path(host, v) : "";
}

std::string files_dir(const Host &host, int id) {
    std::string priv = private_dir(host, id);
    if (priv.empty()) return "";
    struct stat st;
    // lstat keeps the root link of non-zero layouts from counting as a directory, so those layouts
    // resolve to fs/root.
    if (lstat((priv + "/root").c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return priv + "/root";
    return priv + "/fs/root";
}

int container_uuid(const Host &host, int id, std::string *uuid) {
    std::map<std::string, std::string> values;
    if (conf_read(conf_path(host, id), id, &values) != 0) return -1;
    auto it = values.find("UUID");
    *uuid = it == values.end() ? "" : it->second;
    return 0;
}

std::string fs_version_text(const std::string &word) {
    if (word == "3") return "005.003";
    if (word == "4") return "005.004";
    if (word == "none") return "";
    return word;
}

int add_container(const Host &host, const ContainerSpec &spec) {
    const int id = spec.id;
    if (id < 1) return fail("bad container ID %d: IDs run from 1 to 2147483647", id);
    // A UUID given without with_uuid is refused rather than ignored.
    if (!spec.with_uuid && !spec.uuid.empty()) return fail("a UUID was given for a container without UUID");
    if (!spec.name.empty() && !plain_word(spec.name)) return fail("bad container name '%s'", spec.name.c_str());
    if (!spec.ostemplate.empty() && !plain_word(spec.ostemplate))
        return fail("bad OS template '%s'", spec.ostemplate.c_str());
    if (spec.fs_version.size() > 100) return fail("VERSION text longer than 100 characters");
    std::string uuid = spec.uuid;
    if (spec.with_uuid) {
        uuid_t u;
        if (uuid.empty()) {
            char text[37];
            uuid_generate(u);
            uuid_unparse_lower(u, text);
            uuid = text;
        } else if (uuid.size() != 36 || uuid_parse(uuid.c_str(), u) != 0) {
            return fail("bad UUID '%s'", uuid.c_str());
        }
    }
    const std::string ids = std::to_string(id);
    const std::string conf = conf_path(host, id);
    const std::string view_private = "/kq/private/" + ids;
    const std::string priv = host_path(host, view_private);
    // exists_nofollow also counts a dangling link as existing.
    if (exists_nofollow(conf) || exists_nofollow(priv)) return fail("container %d exists already", id);

    // Paths are written with $VEID, which conf_read replaces with the ID on reading.
    std::string text = "VE_ROOT=\"/kq/root/$VEID\"\nVE_PRIVATE=\"/kq/private/$VEID\"\n";
    if (!spec.ostemplate.empty()) text += "OSTEMPLATE=\"" + spec.ostemplate + "\"\n";
    if (spec.with_uuid) text += "UUID=\"" + uuid + "\"\n";
    if (!spec.name.empty()) text += "NAME=\"" + spec.name + "\"\n";
    for (const std::string &line : spec.extra_lines) text += line + "\n";

    // Layout 0 keeps files in root; other layouts keep them in fs/root and add a relative root
    // link to it.
    const std::string files = spec.layout == 0 ? priv + "/root" : priv + "/fs/root";
    if (make_dirs(files) != 0 || make_dirs(host_path(host, "/kq/root/" + ids)) != 0)
        return fail("cannot create the directories of container %d: %s", id, strerror(errno));
    if (spec.layout != 0 && symlink("fs/root", (priv + "/root").c_str()) != 0)
        return fail("cannot link %s/root: %s", priv.c_str(), strerror(errno));
    if (!spec.fs_version.empty()) {
        // For layouts below 4, VERSION sits in the private directory; from 4 upward it sits in fs.
        // The link's target text is fs_version.
        std::string link_dir = spec.layout < 4 ? priv : priv + "/fs";
        if (make_dirs(link_dir) != 0 || symlink(spec.fs_version.c_str(), (link_dir + "/VERSION").c_str()) != 0)
            return fail("cannot make %s/VERSION: %s", link_dir.c_str(), strerror(errno));
    }
    // The configuration must exist before set_mounted is called, because set_mounted refuses an ID
    // without one.
    if (write_file(conf, text) != 0) return fail("cannot write %s: %s", conf.c_str(), strerror(errno));
    if (set_layout_line(host, view_private, view_private + " " + std::to_string(spec.layout)) != 0) return -1;
    // Every new container starts with an empty set of quota figures.
    if (set_quota(host, id, QuotaFigures()) != 0) return -1;
    return spec.mounted ? set_mounted(host, id, true) : 0;
}

std::vector<int> mounted_containers(const Host &host) {
    std::string text;
    std::vector<int> ids;
    // An unreadable mounts file yields an empty list. Lines that do not parse as an ID are
    // skipped.
    if (read_file(host.dir + "/sim/mounts", &text) != 0) return ids;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        int id;
        if (parse_id(text.substr(start, nl - start).c_str(), &id)) ids.push_back(id);
        start = nl + 1;
    }
    return ids;
}

int set_mounted(const Host &host, int id, bool mounted) {
    if (!exists_nofollow(conf_path(host, id))) return fail("no container %d", id);
    std::string out;
    bool listed = false;
    for (int m : mounted_containers(host)) {
        if (m == id) {
            listed = true;
            // Unmounting drops every occurrence of the ID. Mounting keeps existing entries and
            // adds the ID only when it is missing, so no duplicates arise.
            if (!mounted) continue;
        }
        out += std::to_string(m) + "\n";
    }
    if (mounted && !listed) out += std::to_string(id) + "\n";
    std::string path = host.dir + "/sim/mounts";
    if (replace_file(path, out) != 0) return fail("cannot write %s: %s", path.c_str(), strerror(errno));
    return 0;
}

}  // namespace kqsim
