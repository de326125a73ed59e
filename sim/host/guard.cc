// Snapshot of the real host's platform paths.
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "sim/host/host.h"
#include "sim/host/util.h"
#include "support/host_paths.h"

namespace kqsim {

namespace {

// Real host paths whose state the snapshot records: the platform directories and command paths.
const char *const kGuarded[] = {"/kq",         "/etc/sysconfig", "/var/spool/corvanta",
                                kKqctlCommand, kQuotaCommand,    kFsutilCommand};

bool guarded_mount_point(const std::string &point) {
    for (const char *g : kGuarded) {
        std::string p = g;
        // A match requires a '/' boundary after the prefix, so "/kq/lock" matches "/kq" while
        // "/kqx" does not.
        if (point == p || point.compare(0, p.size() + 1, p + "/") == 0) return true;
    }
    // A plain prefix test with no boundary: any mount point whose name starts with "/usr/sbin/kq"
    // counts.
    return point.compare(0, 12, "/usr/sbin/kq") == 0;
}

}  // namespace

std::vector<std::string> real_host_snapshot() {
    std::vector<std::string> lines;
    for (const char *g : kGuarded) {
        struct stat st;
        char line[512];
        // lstat records a symbolic link itself rather than its target. A missing path is listed as
        // absent, so appearing or vanishing changes the snapshot.
        if (lstat(g, &st) != 0)
            snprintf(line, sizeof line, "%s absent", g);
        else
            snprintf(line, sizeof line, "%s dev=%llu ino=%llu mode=%o", g, static_cast<unsigned long long>(st.st_dev),
                     static_cast<unsigned long long>(st.st_ino), st.st_mode);
        lines.push_back(line);
    }
    std::vector<std::string> names;
    // Errors while listing or reading are ignored, leaving those lines out.
    if (list_dir("/usr/sbin", &names) == 0)
        for (const std::string &n : names)
            if (n.compare(0, 2, "kq") == 0) lines.push_back("/usr/sbin/" + n + " present");
    std::string mountinfo;
    if (read_file("/proc/self/mountinfo", &mountinfo) == 0) {
        size_t start = 0;
        while (start < mountinfo.size()) {
            size_t nl = mountinfo.find('\n', start);
            if (nl == std::string::npos) nl = mountinfo.size();
            std::string line = mountinfo.substr(start, nl - start);
            start = nl + 1;
            // Fields: ID, parent ID, major:minor, root, mount point, ...
            size_t pos = 0;
            // Skips four space-separated fields to reach the fifth. In "36 35 98:0 /a /b rw", pos
            // lands on "/b".
            for (int field = 0; field < 4 && pos != std::string::npos; ++field) {
                pos = line.find(' ', pos);
                if (pos != std::string::npos) ++pos;
            }
            if (pos == std::string::npos) continue;
            // Without a following space, find returns npos and the rest of the line is taken.
            std::string point = line.substr(pos, line.find(' ', pos) - pos);
            if (guarded_mount_point(point)) lines.push_back("mount " + line);
        }
    }
    return lines;
}

}  // namespace kqsim
