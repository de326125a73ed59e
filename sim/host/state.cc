// The simulated platform's state: quota figures, command failures, file
// faults and the command log.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "sim/host/host.h"
#include "sim/host/util.h"

namespace kqsim {

namespace {

// Extended attribute that holds a container file's fault word. lsetxattr and lremovexattr act on
// the entry itself, so a symbolic link carries its own fault, not its target's.
const char kFaultAttr[] = "user.kqsim.fault";

// Accepts a bare NAME or NAME.VERB, where NAME is one of the three listed and VERB is nonempty
// lowercase letters, digits, '-' or '_'. For example "kqctl.set-quota" passes, "kqctl." fails on
// the empty verb and "kqctl.Start" fails on 'S'. Since the command becomes a file name under
// sim/fail, this check also keeps '/' out of it.
bool known_command(const std::string &command) {
    size_t dot = command.find('.');
    std::string name = command.substr(0, dot);
    if (name != "kqctl" && name != "kqquota" && name != "kqfsutil") return false;
    if (dot == std::string::npos) return true;
    std::string verb = command.substr(dot + 1);
    if (verb.empty()) return false;
    for (char c : verb)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) return false;
    return true;
}

}  // namespace

int set_quota(const Host &host, int id, const QuotaFigures &f) {
    char text[256];
    // Lays out two lines, block used/soft/hard and then inode used/soft/hard, each figure
    // right-aligned in 14 columns. The text then goes through set_quota_text like any hand-written
    // quota text.
    snprintf(text, sizeof text, "%14u %14u %14u\n%14u %14u %14u\n", f.block_used, f.block_soft, f.block_hard,
             f.inode_used, f.inode_soft, f.inode_hard);
    return set_quota_text(host, id, text);
}

int set_quota_text(const Host &host, int id, const std::string &text) {
    // IDs below 1 are refused before a path is built, so the quota file name is a positive decimal
    // number.
    if (id < 1) return fail("bad container ID %d", id);
    std::string path = host.dir + "/sim/quota/" + std::to_string(id);
    // replace_file renames a complete temporary file over the old one, so a reader of the quota
    // file sees either the old or the new text.
    if (replace_file(path, text) != 0) return fail("cannot write %s: %s", path.c_str(), strerror(errno));
    return 0;
}

int set_command_failure(const Host &host, const std::string &command, int status) {
    if (!known_command(command))
        return fail("unknown platform command '%s' (kqctl, kqquota or kqfsutil, optionally .VERB)", command.c_str());
    if (status < 0 || status > 255) return fail("bad exit status %d (0 clears, 1 to 255 fail)", status);
    std::string path = host.dir + "/sim/fail/" + command;
    // Status 0 clears the failure by removing its file. ENOENT counts as success, so clearing a
    // command that never failed returns 0.
    if (status == 0) {
        if (unlink(path.c_str()) != 0 && errno != ENOENT) return fail("cannot remove %s: %s", path.c_str(), strerror(errno));
        return 0;
    }
    // The status is stored as decimal text with a newline; for example 3 becomes "3\n".
    if (replace_file(path, std::to_string(status) + "\n") != 0)
        return fail("cannot write %s: %s", path.c_str(), strerror(errno));
    return 0;
}

int set_file_fault(const Host &host, int id, const std::string &path, const std::string &fault) {
    if (path.empty() || path[0] != '/') return fail("'%s' is not a root-relative path", path.c_str());
    std::string files = files_dir(host, id);
    if (files.empty()) return fail("no container %d", id);
    std::string full = files + path;
    // An empty fault or "none" removes the attribute. ENODATA means no fault was set, so clearing
    // twice still returns 0.
    if (fault.empty() || fault == "none") {
        if (lremovexattr(full.c_str(), kFaultAttr) != 0 && errno != ENODATA)
            return fail("cannot clear the fault of %s: %s", full.c_str(), strerror(errno));
        return 0;
    }
    if (fault != "busy" && fault != "change" && fault != "cachefail" && fault != "replacefail")
        return fail("unknown fault '%s' (busy, change, cachefail, replacefail or none)", fault.c_str());
    // The fault word is stored without a terminating NUL; its length is the attribute size.
    if (lsetxattr(full.c_str(), kFaultAttr, fault.data(), fault.size(), 0) != 0)
        return fail("cannot set the fault of %s: %s", full.c_str(), strerror(errno));
    return 0;
}

int read_log(const Host &host, std::vector<std::string> *lines) {
    std::string text, path = host.dir + "/sim/log";
    lines->clear();
    if (read_file(path, &text) != 0) {
        // A log that was never written reads as no lines, not as an error.
        if (errno == ENOENT) return 0;
        return fail("cannot read %s: %s", path.c_str(), strerror(errno));
    }
    size_t start = 0;
    // Splits on '\n'. A last line without a newline is kept, and a final newline adds no empty
    // line: "a\nb\n" gives {"a","b"}, while "a\n\nb" gives {"a","","b"}.
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        lines->push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return 0;
}

int clear_log(const Host &host) {
    std::string path = host.dir + "/sim/log";
    // Truncates to zero length rather than unlinking, so the log file stays in place.
    if (write_file(path, "") != 0) return fail("cannot clear %s: %s", path.c_str(), strerror(errno));
    return 0;
}

}  // namespace kqsim
