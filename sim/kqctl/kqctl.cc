// The simulated container control library libkqctl.so.1: the functions of
// platform/kqctl.h on the simulated host named by KQSIM_HOST.
//
// Result codes of the functions that return an int (0 is success):
//   1  a null or too small argument
//   2  no simulated host (KQSIM_HOST unset)
//   3  a malformed configuration file
//   4  an unknown container, or a configuration file that cannot be read
//   5  memory ran out (errno is ENOMEM then)
// kqctl_get_last_error gives the text of the last failure.  The library is
// meant for single-threaded programs, as the programs of the suite are.
#include "platform/kqctl.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sim/kqctl/conf_text.h"
#include "sim/kqctl/host_state.h"

namespace {

// Result codes returned by the int functions below.
enum {
    kErrArgument = 1,
    kErrNoHost = 2,
    kErrSyntax = 3,
    kErrContainer = 4,
    kErrNoMemory = 5,
};

// One process-wide buffer that each failure overwrites; it is never cleared on success.
char last_error[1024] = "";

void set_last_error(const char *format, ...) __attribute__((format(printf, 1, 2)));
void set_last_error(const char *format, ...) {
    va_list args;
    va_start(args, format);
    // vsnprintf truncates messages that are too long, so the buffer always stays NUL-terminated.
    vsnprintf(last_error, sizeof last_error, format, args);
    va_end(args);
}

// What the handle's `priv` holds: the text read by kqctl_conf_open.
struct ConfPrivate {
    // The path as the caller gave it, kept for error messages even when the text was read from the
    // host's copy.
    std::string path;
    std::string text;
};

// The host directory, or a code with the last error set.
int need_host(std::string *host) {
    std::string error;
    // host_dir reports an unset or empty KQSIM_HOST, and that text becomes the last error.
    if (kqsim::state::host_dir(host, &error) == 0) return 0;
    set_last_error("%s", error.c_str());
    return kErrNoHost;
}

// Reverse of kqctl_convertstr.
std::string unescape_name(const char *name) {
    std::string out;
    for (const char *p = name; *p != '\0'; p++) {
        // A backslash drops out and the next character is kept as is, so "we\\\"b" becomes we"b. A
        // final lone backslash is kept.
        if (*p == '\\' && p[1] != '\0') p++;
        out.push_back(*p);
    }
    return out;
}

// IDs of the configuration files ID.conf of the host, ascending.
int list_container_ids(const std::string &host, std::vector<int> *ids) {
    std::string dir = kqsim::state::host_path(host, kContainerConfigDir);
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) {
        set_last_error("%s: %s", dir.c_str(), strerror(errno));
        return kErrContainer;
    }
    while (struct dirent *e = readdir(d)) {
        std::string name = e->d_name;
        int id;
        // Only a decimal ID followed by ".conf" counts. Names longer than 5 characters rule out a
        // bare ".conf".
        if (name.size() > 5 && name.compare(name.size() - 5, 5, ".conf") == 0 &&
            kqsim::state::parse_id(name.substr(0, name.size() - 5), &id) &&
            name == std::to_string(id) + ".conf") {
            ids->push_back(id);
        }
    }
    closedir(d);
    // readdir order is unspecified; sorting gives a fixed search order and a fixed pair in the
    // ambiguity message.
    std::sort(ids->begin(), ids->end());
    return 0;
}

char *dup_or_null(const kqsim::state::ConfValues &values, const char *key) {
    auto it = values.find(key);
    // Null means the key is absent. A present key gives a malloc'd copy that the handle owns.
    return it == values.end() ? nullptr : strdup(it->second.c_str());
}

}  // namespace

extern "C" {

int kqctl_convertstr(const char *in, char *out, int outlen) {
    if (in == nullptr || out == nullptr || outlen <= 0) {
        set_last_error("kqctl_convertstr: no name or no output buffer");
        return kErrArgument;
    }
    std::string converted;
    for (const char *p = in; *p != '\0'; p++) {
        // Backslash, double quote, dollar and backquote get a backslash, the characters escaped
        // inside a double-quoted value.
        if (strchr("\\\"$`", *p) != nullptr) converted.push_back('\\');
        converted.push_back(*p);
    }
    // Room is needed for the escaped text plus a NUL: "a$b" becomes a\$b, which needs 5 bytes, so
    // outlen 4 fails.
    if (converted.size() + 1 > static_cast<size_t>(outlen)) {
        set_last_error("kqctl_convertstr: name '%s' does not fit %d bytes", in, outlen);
        return kErrArgument;
    }
    memcpy(out, converted.c_str(), converted.size() + 1);
    return 0;
}

int kqctl_get_envid_by_name(const char *name, int *envid) {
    if (name == nullptr || envid == nullptr) {
        set_last_error("kqctl_get_envid_by_name: no name or no ID pointer");
        return kErrArgument;
    }
    std::string host;
    // need_host has already set the last error, so only its code is passed on.
    if (int rc = need_host(&host)) return rc;
    std::vector<int> ids;
    if (int rc = list_container_ids(host, &ids)) return rc;
    // The caller's name is in kqctl_convertstr form; NAME values are compared after parsing has
    // removed their quoting.
    std::string wanted = unescape_name(name);
    std::vector<int> found;
    for (int id : ids) {
        kqsim::state::ConfValues values;
        // A file that cannot be read or parsed is skipped, so a malformed configuration never
        // matches any name.
        if (kqsim::state::read_container_conf(host, id, &values, nullptr) != 0) continue;
        auto it = values.find("NAME");
        if (it != values.end() && it->second == wanted) found.push_back(id);
    }
    if (found.empty()) {
        set_last_error("Container with name '%s' not found", wanted.c_str());
        return kErrContainer;
    }
    // Two or more matches fail, and the message names the first two IDs in ascending order.
    if (found.size() > 1) {
        set_last_error("Container name '%s' is ambiguous: Containers %d and %d", wanted.c_str(),
                       found[0], found[1]);
        return kErrContainer;
    }
    *envid = found[0];
    return 0;
}

int kqctl_get_env_conf_path(int envid, char *buf, int len) {
    if (buf == nullptr || len <= 0) {
        set_last_error("kqctl_get_env_conf_path: no buffer");
        return kErrArgument;
    }
    // The path is the fixed path as programs see it, not the host's copy.
    // "/etc/sysconfig/kq-scripts/101.conf" needs 35 bytes.
    int n = snprintf(buf, static_cast<size_t>(len), "%s/%d.conf", kContainerConfigDir, envid);
    if (n < 0 || n >= len) {
        // On truncation the buffer is emptied rather than left holding a partial path.
        buf[0] = '\0';
        set_last_error("kqctl_get_env_conf_path: buffer of %d bytes too small", len);
        return kErrArgument;
    }
    return 0;
}

struct kqctl_conf_handle *kqctl_conf_open(const char *path, int /*flags*/) {
    if (path == nullptr) {
        set_last_error("kqctl_conf_open: no path");
        return nullptr;
    }
    std::string host;
    if (need_host(&host) != 0) return nullptr;
    // The host's configuration files are read where the host keeps them.
    std::string file = path;
    // Only paths below /etc/sysconfig/ are redirected into H. Any other path is opened as it
    // stands.
    if (file.compare(0, 15, "/etc/sysconfig/") == 0) file = kqsim::state::host_path(host, file);
    // Owned by the handle until kqctl_conf_close, and freed here on each failure path.
    auto *priv = new ConfPrivate{path, ""};
    if (kqsim::state::read_text_file(file, &priv->text) != 0) {
        // read_text_file reports a non-regular file as EINVAL, which gets a clearer text here.
        set_last_error("Unable to open %s: %s", path,
                       errno == EINVAL ? "not a regular file" : strerror(errno));
        delete priv;
        return nullptr;
    }
    // calloc leaves ve_root and ve_private null, so kqctl_conf_parse and kqctl_conf_close can free
    // them unconditionally.
    auto *handle = static_cast<kqctl_conf_handle *>(calloc(1, sizeof(kqctl_conf_handle)));
    if (handle == nullptr) {
        set_last_error("kqctl_conf_open: %s", strerror(ENOMEM));
        delete priv;
        errno = ENOMEM;
        return nullptr;
    }
    handle->priv = priv;
    return handle;
}

int kqctl_conf_parse(int envid, struct kqctl_conf_handle *handle) {
    if (handle == nullptr || handle->priv == nullptr) {
        set_last_error("kqctl_conf_parse: no open configuration");
        return kErrArgument;
    }
    auto *priv = static_cast<ConfPrivate *>(handle->priv);
    kqsim::state::ConfValues values;
    std::string message;
    int line =
        kqsim::state::parse_conf_text(priv->text, std::to_string(envid), false, &values, &message);
    if (line != 0) {
        set_last_error("%s:%d: %s", priv->path.c_str(), line, message.c_str());
        // On a syntax error the handle keeps whatever a previous parse stored.
        return kErrSyntax;
    }
    // Frees the results of an earlier parse on the same handle before storing new ones.
    free(handle->ve_root);
    free(handle->ve_private);
    handle->ve_root = dup_or_null(values, "VE_ROOT");
    handle->ve_private = dup_or_null(values, "VE_PRIVATE");
    // A null with the key present can only come from a failed strdup, so this tells running out of
    // memory apart from an absent key.
    if ((handle->ve_root == nullptr && values.count("VE_ROOT") != 0) ||
        (handle->ve_private == nullptr && values.count("VE_PRIVATE") != 0)) {
        set_last_error("kqctl_conf_parse: %s", strerror(ENOMEM));
        errno = ENOMEM;
        return kErrNoMemory;
    }
    return 0;
}

int kqctl_get_env_status(int envid, void *status, int len) {
    if (status == nullptr || len < static_cast<int>(sizeof(kqctl_env_status))) {
        set_last_error("kqctl_get_env_status: status buffer too small");
        return kErrArgument;
    }
    std::string host;
    if (int rc = need_host(&host)) return rc;
    std::string error;
    kqsim::state::ConfValues values;
    // A malformed configuration (EINVAL) still means the container exists, so only an unreadable
    // or missing file fails here.
    if (kqsim::state::read_container_conf(host, envid, &values, &error) != 0 && errno != EINVAL) {
        if (errno == ENOENT) {
            set_last_error("Container %d does not exist", envid);
        } else {
            set_last_error("%s", error.c_str());
        }
        return kErrContainer;
    }
    std::vector<int> mounted;
    if (kqsim::state::read_mounted_ids(host, &mounted, &error) != 0) {
        set_last_error("%s", error.c_str());
        return kErrContainer;
    }
    // Clears all len bytes the caller offered, not only the record, before copying the record in.
    memset(status, 0, static_cast<size_t>(len));
    kqctl_env_status record = {0};
    for (int id : mounted) {
        // A mount table may list an ID more than once; setting the bit again changes nothing.
        if (id == envid) record.mask |= KQCTL_ENV_STATUS_MOUNTED;
    }
    memcpy(status, &record, sizeof record);
    return 0;
}

int kqctl_env_layout_version(const char *private_path) {
    if (private_path == nullptr) {
        set_last_error("kqctl_env_layout_version: no private area");
        return -1;
    }
    std::string host;
    if (need_host(&host) != 0) return -1;
    std::string error;
    // errno is zeroed beforehand, so after a -1 a caller can tell a listed -1 (errno unchanged)
    // from a stat failure.
    errno = 0;
    int version = kqsim::state::layout_version(host, private_path, &error);
    // A listed -1 leaves *error empty, so the last error is not overwritten then.
    if (version == -1 && !error.empty()) set_last_error("%s", error.c_str());
    return version;
}

void kqctl_conf_close(struct kqctl_conf_handle *handle) {
    if (handle == nullptr) return;
    // Each pointer may be null here; delete and free accept null.
    delete static_cast<ConfPrivate *>(handle->priv);
    free(handle->ve_root);
    free(handle->ve_private);
    free(handle);
}

const char *kqctl_get_last_error(void) { return last_error; }

}  // extern "C"
