// Readers of the global and container configuration files.
#include <fcntl.h>
#include <uuid/uuid.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "support/config.h"
#include "support/config_lines.h"
#include "support/lock.h"
#include "support/message.h"
#include "support/regular_file.h"

// readGlobalConfigFile sets this from TEMPLATE=, and the cache paths below are built under it. A
// failed read leaves the old value in place.
char template_dir[kMaxPath] = "/kq/template";

namespace {

// The last non-empty value of `key` at the start of a line of `file`,
// taken `cut` at its first "/" when asked for.  False on a read error.
bool LastValue(ConfigLines *file, std::string_view key, bool cut, std::string *value) {
    std::string line;
    while (file->Next(&line)) {
        ReplaceQuotes(&line);
        // The key must start the line as a whole word, so TEMPLATES= does not match TEMPLATE, and
        // an indented key is skipped.
        if (!KeyAt(line, 0, key)) continue;
        // Quotes are already spaces here, so TEMPLATE="/srv/tpl" yields the token /srv/tpl.
        std::string_view token = TokenFrom(line, key.size());
        if (cut) token = CutAtSlash(token);
        if (!token.empty()) value->assign(token);
    }
    return !file->failed();
}

// `value` with every "$VEID" replaced by the container ID.
std::string SubstituteVeid(std::string_view value, int veid) {
    static constexpr std::string_view kVeid = "$VEID";
    std::string id = std::to_string(veid);
    std::string out;
    size_t from = 0;
    // Copies the text before each match and then the ID. For veid 101, /r/$VEID/x$VEID becomes
    // /r/101/x101.
    for (size_t at = value.find(kVeid); at != std::string_view::npos;
         at = value.find(kVeid, from)) {
        out.append(value.substr(from, at - from));
        out.append(id);
        from = at + kVeid.size();
    }
    out.append(value.substr(from));
    return out;
}

}  // namespace

int readGlobalConfigFile(const char *path) {
    std::string value;
    ConfigLines file(path);
    bool read = file.is_open() && LastValue(&file, "TEMPLATE", false, &value);
    // An unopenable or unreadable file, and a value too long for template_dir, both release the
    // container locks and take the error exit with template_dir unchanged.
    if (!read || value.size() >= sizeof(template_dir)) {
        if (read) tool_message(0, "TEMPLATE= in %s is too long", path);
        unlock_all_containers();
        tool_message(0, "Unable to read Tessary configuration from %s.", path);
        return kExitNoGlobalConfig;
    }
    if (value.empty()) {
        tool_message(0, "Unable to read TEMPLATE= from %suse default: %s", kGlobalConfigPath,
                     kDefaultTemplateDir);
        value = kDefaultTemplateDir;
    }
    CopyValue(value, template_dir, sizeof(template_dir));
    return 0;
}

int readGlobalConfig() { return readGlobalConfigFile(kGlobalConfigPath); }

char *getCachesDir(char *buf, size_t size) {
    std::string dir = std::string(template_dir) + "/kqcaches";
    if (CopyValue(dir, buf, size)) return buf;
    tool_message(0, "Path too long: %s", dir.c_str());
    if (size > 0) buf[0] = '\0';
    return nullptr;
}

char *getCachePath(char *buf, size_t size, const char *name) {
    std::string path = std::string(template_dir) + "/kqcaches/" + name;
    if (CopyValue(path, buf, size)) return buf;
    tool_message(0, "Path too long: %s", path.c_str());
    if (size > 0) buf[0] = '\0';
    return nullptr;
}

int wordInList(const char *list, const char *word) {
    std::string_view words(list), w(word);
    if (w.empty()) return 0;
    // A hit counts only when spaces or the ends of the list bound it. In "centos-5-x86_64
    // centos-5", the first hit is followed by '-', so the search resumes one past it and the
    // second hit ends the list. A tab or a comma does not separate words.
    for (size_t at = words.find(w); at != std::string_view::npos; at = words.find(w, at + 1)) {
        size_t end = at + w.size();
        bool starts = at == 0 || words[at - 1] == ' ';
        bool ends = end == words.size() || words[end] == ' ';
        if (starts && ends) return 1;
    }
    return 0;
}

int readUUID(const char *path, char *uuid, size_t size, int read_only) {
    if (size > 0) uuid[0] = '\0';
    std::string value;
    {
        ConfigLines file(path);
        if (!file.is_open() || !LastValue(&file, "UUID", true, &value)) {
            tool_message(0, "Unable to open %s.", path);
            return 1;
        }
    }
    if (!value.empty()) {
        if (CopyValue(value, uuid, size)) return 0;
        tool_message(0, "UUID in %s is too long.", path);
        return 3;
    }
    // In read-only mode a missing UUID is a silent success with an empty buffer. Otherwise a new
    // lowercase UUID is placed in uuid and appended to the file.
    if (read_only) return 0;
    // A buffer under kUuidTextSize is refused with 3 and no message, before uuid_unparse_lower
    // writes its 36 characters and terminator.
    if (size < kUuidTextSize) return 3;

    uuid_t id;
    uuid_generate(id);
    uuid_unparse_lower(id, uuid);
    FILE *out = open_regular_stream(AT_FDCWD, path, O_WRONLY | O_APPEND);
    if (out == nullptr) {
        tool_message(0, "Unable to open %s for appending.", path);
        return 2;
    }
    // The leading newline keeps the key off a last line that has no newline. If the write or close
    // fails, 2 is returned while uuid still holds the new ID.
    bool written = fprintf(out, "\nUUID=%s\n", uuid) > 0;
    if (fclose(out) != 0 || !written) {
        tool_message(0, "Unable to append UUID to %s.", path);
        return 2;
    }
    return 0;
}

int readOsTemplate(const char *path, char *name, size_t size) {
    std::string value;
    {
        ConfigLines file(path);
        if (!file.is_open() || !LastValue(&file, "OSTEMPLATE", true, &value)) {
            tool_message(0, "Unable to open %s.", path);
            return 1;
        }
    }
    // A missing key leaves name as the caller passed it, so a non-empty initial buffer counts as a
    // value. Only an empty result, or size 0, gives 2.
    if (!value.empty() && !CopyValue(value, name, size)) {
        tool_message(0, "OSTEMPLATE in %s is too long.", path);
        return 3;
    }
    if (size == 0 || name[0] == '\0') {
        tool_message(0, "Unable to read OSTEMPLATE from %s.", path);
        return 2;
    }
    return 0;
}

int readVeRootPrivateIn(const char *conf_dir, int veid, char *root, size_t root_size,
                        char *priv, size_t priv_size) {
    std::string conf = ConfPath(conf_dir, veid);
    // Every failure leaves the configuration path in root for the caller's message, or an empty
    // root when even the path does not fit.
    auto failed = [&](int result) {
        if (!CopyValue(conf, root, root_size) && root_size > 0) root[0] = '\0';
        return result;
    };
    std::string root_value, priv_value;
    {
        ConfigLines file(conf.c_str());
        if (!file.is_open()) return failed(4);
        std::string line;
        while (file.Next(&line)) {
            ReplaceQuotes(&line);
            size_t at = line.find_first_not_of(" \t");
            if (at == std::string::npos) continue;
            std::string *value = nullptr;
            size_t key_size = 0;
            if (KeyAt(line, at, "VE_ROOT")) {
                value = &root_value;
                key_size = 7;
            } else if (KeyAt(line, at, "VE_PRIVATE")) {
                value = &priv_value;
                key_size = 10;
            } else {
                continue;
            }
            std::string_view token = TokenFrom(line, at + key_size);
            if (!token.empty()) *value = SubstituteVeid(token, veid);
        }
        if (file.failed()) return failed(4);
    }
    // Bit 0 marks a missing or unfit VE_ROOT and bit 1 the same for VE_PRIVATE, and each value
    // that is stored clears its bit. So 3 means neither was found, and 4 above means the file
    // could not be read.
    int result = 3;
    if (!root_value.empty()) {
        if (CopyValue(root_value, root, root_size)) {
            result &= ~1;
        } else {
            tool_message(0, "VE_ROOT in %s is too long.", conf.c_str());
        }
    }
    if (!priv_value.empty()) {
        // A null priv skips the copy, but the file must still hold a non-empty VE_PRIVATE for bit
        // 1 to clear.
        if (priv == nullptr || CopyValue(priv_value, priv, priv_size)) {
            result &= ~2;
        } else {
            tool_message(0, "VE_PRIVATE in %s is too long.", conf.c_str());
        }
    }
    return result == 0 ? 0 : failed(result);
}

int readVeRootPrivate(int veid, char *root, size_t root_size, char *priv, size_t priv_size) {
    return readVeRootPrivateIn(kContainerConfigDir, veid, root, root_size, priv, priv_size);
}
