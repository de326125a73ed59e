// The fixture's reading of cache.db and its MD5 texts (md5sum(1)).
#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/kqcache_fixture.h"

namespace kqcache_e2e {

// Opened read-write without create, so a missing cache.db gives an error row instead of a new
// empty database.
std::vector<std::string> Query(const TestHost &h, const std::string &sql) {
    std::string path = kqsim::template_dir(h.host()) + "/vc/cache.db";
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        // A failed open may still return a handle whose message is used; closing it, or nullptr,
        // is allowed.
        std::vector<std::string> err = {std::string("ERROR: ") + (db ? sqlite3_errmsg(db) : "open")};
        sqlite3_close(db);
        return err;
    }
    std::vector<std::string> rows;
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        rows = {std::string("ERROR: ") + sqlite3_errmsg(db)};
    } else {
        int rc;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            std::string row;
            for (int c = 0; c < sqlite3_column_count(stmt); c++) {
                const unsigned char *t = sqlite3_column_text(stmt, c);
                if (c) row += '|';
                // NULL columns appear as "NULL", so they stay distinguishable from empty text.
                row += t ? reinterpret_cast<const char *>(t) : "NULL";
            }
            rows.push_back(row);
        }
        // A step error replaces every row gathered so far with the single error row.
        if (rc != SQLITE_DONE) rows = {std::string("ERROR: ") + sqlite3_errmsg(db)};
    }
    // Finalizing a null statement is a no-op, so the prepare-failure path shares this cleanup.
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return rows;
}

std::vector<std::string> Uses(const TestHost &h) {
    return Sorted(Query(h,
                        "SELECT f.path, f.size, f.md5, u.vpsid, s.source FROM caches c, files f, uuids u, sources s "
                        "WHERE f.id = c.id AND u.id = c.uid AND s.id = c.sourceid;"));
}

std::string Use(const std::string &rel, const std::string &content, int ctid, const std::string &source) {
    // Matches the Uses row shape: a 3000-byte content at "/f" for 101 gives "/f|3000|MD5|101|___".
    return rel + "|" + std::to_string(content.size()) + "|" + Md5(content) + "|" + std::to_string(ctid) + "|" +
           source;
}

std::string Md5(const std::string &content) {
    // md5sum reading the content from a pipe; its one line is tiny, so the
    // whole content can be written before the answer is read.
    int in[2], out[2];
    // O_CLOEXEC keeps these ends out of other children; the dup2 copies on 0 and 1 do not carry
    // the flag, so md5sum keeps them.
    if (pipe2(in, O_CLOEXEC) != 0) return "pipe failed";
    if (pipe2(out, O_CLOEXEC) != 0) return "pipe failed";
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        execlp("md5sum", "md5sum", static_cast<char *>(nullptr));
        // Only reached when exec fails; _exit skips the parent's exit handlers in the child.
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    size_t done = 0;
    // After a failed fork nothing is written; out[1] is already closed, so the read sees end of
    // file and "md5sum failed" is returned.
    while (pid > 0 && done < content.size()) {
        ssize_t n = write(in[1], content.data() + done, content.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    // Closing the write end gives md5sum end of file; without it the read below would block
    // forever.
    close(in[1]);
    std::string answer;
    char buf[256];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) answer.append(buf, static_cast<size_t>(n));
    close(out[0]);
    if (pid > 0) waitpid(pid, nullptr, 0);
    // md5sum prints 32 hex characters first, and only those are kept.
    return answer.size() >= 32 ? answer.substr(0, 32) : "md5sum failed";
}

std::map<std::string, std::string> Md5Tree(const std::string &dir) {
    // One md5sum for the whole tree; paths come back as DIR + "/..." or
    // as DIR itself when it is a file.
    std::map<std::string, std::string> sums;
    // -r stops xargs from running md5sum with no arguments when find lists nothing, which would
    // make it read stdin.
    std::string cmd = "find '" + dir + "' -type f -print0 2>/dev/null | xargs -0 -r md5sum";
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return sums;
    char line[8192];
    while (fgets(line, sizeof line, p) != nullptr) {
        std::string l = line;
        if (!l.empty() && l.back() == '\n') l.pop_back();
        // A line is 32 hex characters, two spaces and the path, so the path starts at 34 and
        // shorter lines carry none.
        if (l.size() < 35) continue;
        std::string file = l.substr(34);
        // The key is the path relative to dir, "" when dir itself is a file.
        if (file.compare(0, dir.size(), dir) == 0) sums[file.substr(dir.size())] = l.substr(0, 32);
    }
    pclose(p);
    return sums;
}

}  // namespace kqcache_e2e
