// kqcache-report end to end: after kqcache runs on a simulated host, the
// report's table and JSON against cache.db and the files of the cache area;
// a database held by another process; a host without a database.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/kqcache_fixture.h"

namespace kqcache_e2e {
namespace {

// ---- A small JSON reader: enough to check the report's output strictly ----

struct Json {
    enum Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = kNull;
    bool boolean = false;
    long long number = 0;
    std::string text;
    std::vector<Json> items;
    std::map<std::string, Json> fields;

    // Returns a shared empty kNull value for an absent key, so chained lookups such as
    // json["host"]["files"] yield 0, "" or false and make the comparison fail instead of stopping
    // the test.
    const Json &operator[](const std::string &key) const {
        static const Json missing;
        auto at = fields.find(key);
        return at == fields.end() ? missing : at->second;
    }
};

class JsonReader {
  public:
    // Keeps a reference to the input, so the string must outlive the reader; here the reader is a
    // temporary used within the statement that names r.out.
    explicit JsonReader(const std::string &in) : in_(in) {}

    // The value that is the whole input; false when it is no valid JSON
    // (integers only, as the report writes no others).
    bool Read(Json *out) {
        // After the value only blanks may remain: "{}x" parses the object, then fails because at_
        // stops at the 'x'.
        if (!Value(out)) return false;
        Blanks();
        return at_ == in_.size();
    }

  private:
    void Blanks() {
        while (at_ < in_.size() && strchr(" \t\n\r", in_[at_]) != nullptr) at_++;
    }
    // Skips blanks before the test, so every punctuation check tolerates whitespace around it.
    bool Take(char c) {
        Blanks();
        if (at_ < in_.size() && in_[at_] == c) {
            at_++;
            return true;
        }
        return false;
    }
    // Neither skips blanks nor checks what follows the word; Value calls Blanks before it, and
    // text after the word is judged by the caller.
    bool Word(const char *w) {
        size_t n = strlen(w);
        if (in_.compare(at_, n, w) != 0) return false;
        at_ += n;
        return true;
    }
    // Appends to out without clearing it; callers pass fresh strings. Raw bytes below 0x20 are
    // refused, and a string with no closing quote fails at the final Take.
    bool String(std::string *out) {
        if (!Take('"')) return false;
        while (at_ < in_.size() && in_[at_] != '"') {
            char c = in_[at_++];
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c != '\\') {
                out->push_back(c);
                continue;
            }
            if (at_ >= in_.size()) return false;
            c = in_[at_++];
            const char *plain = strchr("\"\\/", c);
            if (plain != nullptr) {
                out->push_back(c);
            } else if (c == 'n') {
                out->push_back('\n');
            } else if (c == 't') {
                out->push_back('\t');
            } else if (c == 'u' && at_ + 4 <= in_.size()) {
                unsigned code = std::stoul(in_.substr(at_, 4), nullptr, 16);
                at_ += 4;
                if (code >= 0x80) return false;  // not written by the report but as U+FFFD
                out->push_back(static_cast<char>(code));
            } else {
                return false;
            }
        }
        return Take('"');
    }
    bool Value(Json *out) {
        Blanks();
        if (at_ >= in_.size()) return false;
        char c = in_[at_];
        if (c == '{') {
            out->kind = Json::kObject;
            at_++;
            // An empty object is accepted; otherwise each member needs a key, a colon and a value.
            if (Take('}')) return true;
            do {
                std::string key;
                Json value;
                if (!String(&key) || !Take(':') || !Value(&value)) return false;
                // A repeated key makes the whole input invalid, so the report must write each
                // field once.
                if (!out->fields.emplace(key, value).second) return false;
            } while (Take(','));
            return Take('}');
        }
        if (c == '[') {
            out->kind = Json::kArray;
            at_++;
            if (Take(']')) return true;
            do {
                out->items.emplace_back();
                if (!Value(&out->items.back())) return false;
            } while (Take(','));
            return Take(']');
        }
        if (c == '"') {
            out->kind = Json::kString;
            return String(&out->text);
        }
        if (Word("true") || Word("false")) {
            out->kind = Json::kBool;
            // After Word succeeds at_ is just past the word; "true" ends in "ue" and "false" in
            // "se", so the last two characters tell them apart.
            out->boolean = in_[at_ - 1] == 'e' && in_[at_ - 2] == 'u';
            return true;
        }
        // A null keeps the default kNull kind of the fresh Json the caller passed.
        if (Word("null")) return true;
        size_t used = 0;
        try {
            // stoll stops at the first non-digit, so "42," gives 42 with used = 2; a fraction such
            // as "1.5" leaves ".5", which the enclosing parse then rejects. Out-of-range or
            // non-numeric text throws and is caught.
            out->number = std::stoll(in_.substr(at_), &used);
        } catch (...) {
            return false;
        }
        out->kind = Json::kNumber;
        at_ += used;
        return used > 0;
    }

    const std::string &in_;
    size_t at_ = 0;
};

// ---- The figures, computed by the test itself ----

struct Figures {
    // Number of cached files, their total bytes, and the bytes saved by sharing.
    long long files = 0, shared = 0, saved = 0;
    bool operator==(const Figures &o) const {
        return files == o.files && shared == o.shared && saved == o.saved;
    }
};

// Comparing these strings instead of Figures makes a mismatch print readable numbers.
std::string Text(const Figures &f) {
    return std::to_string(f.files) + " files, " + std::to_string(f.shared) + " shared, " +
           std::to_string(f.saved) + " saved";
}

// From the rows of cache.db: per UUID and (under "") for the host; a
// container's saving is its share of each file's, rounded down per file.
std::map<std::string, Figures> FromDatabase(const TestHost &h) {
    // size_of maps a file id to its size; users_of counts the cache rows that use each id.
    std::map<long long, long long> size_of, users_of;
    // Query rows come as "id|size" text, split at the first bar.
    for (const std::string &row : Query(h, "SELECT id, size FROM files;")) {
        size_t bar = row.find('|');
        size_of[std::stoll(row.substr(0, bar))] = std::stoll(row.substr(bar + 1));
    }
    std::vector<std::pair<long long, std::string>> uses;
    for (const std::string &row : Query(
             h, "SELECT caches.id, uuids.uuid FROM caches JOIN uuids ON uuids.id = caches.uid;")) {
        size_t bar = row.find('|');
        uses.emplace_back(std::stoll(row.substr(0, bar)), row.substr(bar + 1));
        users_of[uses.back().first]++;
    }
    std::map<std::string, Figures> out;
    for (const auto &[id, uuid] : uses) {
        // Example: a 1000-byte file used by 3 containers gives each 1000*2/3 = 666, so 1998 in
        // all, while the host line below counts 1000*2 = 2000; per-file rounding keeps the
        // container sum at or below the host figure.
        long long size = size_of.at(id), n = users_of.at(id);
        Figures &f = out[uuid];
        f.files++;
        f.shared += size;
        f.saved += size * (n - 1) / n;
    }
    // The host counts each distinct file once and saves its size once per user after the first.
    for (const auto &[id, n] : users_of) {
        out[""].files++;
        out[""].shared += size_of.at(id);
        out[""].saved += size_of.at(id) * (n - 1);
    }
    return out;
}

// From the cache area on disk: each UUID directory's regular files below
// "___", and for the host each inode once, saving its size once per further
// name in the area.
std::map<std::string, Figures> FromDisk(const TestHost &h, const std::vector<std::string> &uuids) {
    std::map<std::string, Figures> out;
    // Keyed by device and inode, so names of one cache file under several UUIDs count as one file;
    // the pair holds its size and the number of names seen.
    std::map<std::pair<dev_t, ino_t>, std::pair<long long, long long>> inodes;  // size, names
    for (const std::string &uuid : uuids) {
        const std::string dir = h.Path("/kq/template/vc/" + uuid + "/___");
        for (const std::string &rel : Files(dir)) {
            struct stat st;
            // lstat does not follow symbolic links; an entry that cannot be examined is left out
            // of every count.
            if (lstat((dir + rel).c_str(), &st) != 0) continue;
            out[uuid].files++;
            out[uuid].shared += st.st_size;
            auto &inode = inodes[{st.st_dev, st.st_ino}];
            inode.first = st.st_size;
            inode.second++;
        }
    }
    for (const auto &[key, inode] : inodes) {
        out[""].files++;
        out[""].shared += inode.first;
        // Only the host line gets a saving from disk, so per-UUID disk figures are checked for
        // files and shared only.
        out[""].saved += inode.first * (inode.second - 1);
    }
    return out;
}

// ---- The host ----

std::string ReportProgram() { return KQCACHE_REPORT; }

// Splits on runs of whitespace, so the table's column alignment does not affect the check.
std::vector<std::string> Words(const std::string &line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

// Four containers from one template, cached in one run; then 103's
// configuration moves to ID 203 and 104's is removed.
class ReportHost : public TestHost {
  public:
    // Stops at the first failure; the UUIDs are stored in the order 101, 102, 103, 104 that the
    // test's expected rows rely on.
    bool Prepare() {
        uuids.push_back(Add(101, ContainerOpts().Name("web")));
        uuids.push_back(Add(102));
        uuids.push_back(Add(103, ContainerOpts().Name("db")));
        uuids.push_back(Add(104));
        kqsim::FillSpec fill;
        fill.ids = {101, 102, 103, 104};
        fill.files = 120;
        fill.changed = 0.2;
        fill.extra = 0.05;
        fill.seed = 7;
        if (!ok() || kqsim::fill_containers(host(), fill) != 0) return false;
        kqsim::RunResult r = Run({"101", "102", "103", "104"});
        if (r.status != 0) return false;
        const std::string scripts = Path("/etc/sysconfig/kq-scripts/");
        // After this the database still records 103 and 104, while the configuration shows 203 for
        // the first and nothing for the second, which the expected rows check.
        return rename((scripts + "103.conf").c_str(), (scripts + "203.conf").c_str()) == 0 &&
               unlink((scripts + "104.conf").c_str()) == 0;
    }
    kqsim::RunResult Report(const std::vector<std::string> &args = {}) const {
        return RunProgram(ReportProgram(), args);
    }
    std::vector<std::string> uuids;
};

TEST(KqcacheReport, TableAndJsonMatchTheDatabaseAndTheCacheArea) {
    ReportHost h;
    ASSERT_TRUE(h.Prepare());
    std::map<std::string, Figures> db = FromDatabase(h), disk = FromDisk(h, h.uuids);
    // Guards against a pass where every figure is zero.
    ASSERT_GT(db[""].saved, 0) << "nothing was cached";
    // Database and disk must agree on the host totals before the report is judged against either.
    EXPECT_EQ(Text(db[""]), Text(disk[""]));

    // Expected rows by UUID: ID, name, recorded ID.
    const std::map<std::string, std::vector<std::string>> names = {
        {h.uuids[0], {"101", "web", "101"}},
        {h.uuids[1], {"102", "-", "102"}},
        {h.uuids[2], {"203", "db", "103"}},
        {h.uuids[3], {"104", "(unconfigured)", "104"}},
    };

    // Table output read here: a header line, one row per container, a blank line, then "key:
    // value" host lines.
    kqsim::RunResult r = h.Report();
    ASSERT_EQ(r.status, 0) << Show(r);
    EXPECT_EQ(r.err, "");
    std::istringstream table(r.out);
    std::string line;
    std::getline(table, line);
    EXPECT_EQ(Words(line),
              (std::vector<std::string>{"ID", "NAME", "UUID", "FILES", "SHARED", "SAVED"}));
    std::vector<std::string> order;
    // The blank line ends the container rows.
    while (std::getline(table, line) && !line.empty()) {
        std::vector<std::string> w = Words(line);
        ASSERT_EQ(w.size(), 6u) << line;
        const std::string &uuid = w[2];
        ASSERT_EQ(names.count(uuid), 1u) << line;
        order.push_back(w[0]);
        EXPECT_EQ(w[0], names.at(uuid)[0]);
        EXPECT_EQ(w[1], names.at(uuid)[1]);
        Figures f{std::stoll(w[3]), std::stoll(w[4]), std::stoll(w[5])};
        EXPECT_EQ(Text(f), Text(db[uuid])) << line;
        // Files and shared only, since FromDisk gives no per-container saving.
        EXPECT_EQ(f.files, disk[uuid].files) << line;
        EXPECT_EQ(f.shared, disk[uuid].shared) << line;
    }
    // Rows come in order of current ID, so 203 is last although its recorded ID is 103.
    EXPECT_EQ(order, (std::vector<std::string>{"101", "102", "104", "203"}));
    std::map<std::string, std::string> host;
    while (std::getline(table, line)) {
        size_t colon = line.find(':');
        ASSERT_NE(colon, std::string::npos) << line;
        // Keys contain spaces, so the split is at the first colon and only the first word after it
        // is kept.
        host[line.substr(0, colon)] = Words(line.substr(colon + 1)).at(0);
    }
    // One caches row per use of a file by a container.
    long long uses = std::stoll(Query(h, "SELECT count(*) FROM caches;").at(0));
    EXPECT_EQ(host,
              (std::map<std::string, std::string>{{"containers", "4"},
                                                  {"cached files", std::to_string(db[""].files)},
                                                  {"uses", std::to_string(uses)},
                                                  {"bytes shared", std::to_string(db[""].shared)},
                                                  {"bytes saved", std::to_string(db[""].saved)}}));

    r = h.Report({"--json"});
    ASSERT_EQ(r.status, 0) << Show(r);
    Json json;
    // A strict parse: trailing text, repeated keys, fractions or escapes of 0x80 and above fail
    // here and print the output.
    ASSERT_TRUE(JsonReader(r.out).Read(&json)) << r.out;
    EXPECT_EQ(json["database"].text, "/kq/template/vc/cache.db");
    ASSERT_EQ(json["containers"].items.size(), 4u);
    for (const Json &c : json["containers"].items) {
        const std::string uuid = c["uuid"].text;
        ASSERT_EQ(names.count(uuid), 1u) << uuid;
        const std::vector<std::string> &n = names.at(uuid);
        // An absent numeric field reads as 0 and fails this check.
        EXPECT_EQ(std::to_string(c["id"].number), n[0]);
        EXPECT_EQ(std::to_string(c["recorded_id"].number), n[2]);
        EXPECT_EQ(c["configured"].boolean, n[1] != "(unconfigured)");
        // An absent name reads as kNull like a written null; configured containers without a name
        // ("-") must also give null.
        EXPECT_EQ(c["name"].kind == Json::kNull ? "(null)" : c["name"].text,
                  n[1] == "-" || n[1] == "(unconfigured)" ? "(null)" : n[1]);
        Figures f{c["files"].number, c["bytes_shared"].number, c["bytes_saved"].number};
        EXPECT_EQ(Text(f), Text(db[uuid])) << uuid;
    }
    const Json &total = json["host"];
    Figures f{total["files"].number, total["bytes_shared"].number, total["bytes_saved"].number};
    // The host figures in JSON are checked against disk, those of the table against the database;
    // the earlier check that both agree links the two.
    EXPECT_EQ(Text(f), Text(disk[""]));
    EXPECT_EQ(total["uses"].number, uses);
    EXPECT_EQ(total["containers"].number, 4);
}

// Another process holds cache.db as a running kqcache does (the write
// lock, nothing written yet) and as one that writes the file: the report
// reads the committed state, or fails at once; it never waits.
TEST(KqcacheReport, HeldDatabase) {
    ReportHost h;
    ASSERT_TRUE(h.Prepare());
    const std::string path = h.Path("/kq/template/vc/cache.db");
    kqsim::RunResult before = h.Report({"--json"});
    ASSERT_EQ(before.status, 0) << Show(before);

    // IMMEDIATE takes the write lock but leaves readers working; EXCLUSIVE also shuts readers out,
    // so the report must fail then.
    for (const char *begin : {"BEGIN IMMEDIATE;", "BEGIN EXCLUSIVE;"}) {
        SCOPED_TRACE(begin);
        sqlite3 *raw = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
        // Closes the connection at the end of each pass, also when an assertion returns early.
        std::unique_ptr<sqlite3, decltype(&sqlite3_close)> holder(raw, &sqlite3_close);
        ASSERT_EQ(sqlite3_exec(raw, begin, nullptr, nullptr, nullptr), SQLITE_OK);
        // An uncommitted delete: the report must not see it, so its output must equal the earlier
        // committed one.
        ASSERT_EQ(sqlite3_exec(raw, "DELETE FROM caches;", nullptr, nullptr, nullptr), SQLITE_OK);
        auto start = std::chrono::steady_clock::now();
        kqsim::RunResult r = h.Report({"--json"});
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // A report that waited on the lock would exceed this bound.
        EXPECT_LT(seconds, 3.0) << "the report waited";
        if (std::string(begin) == "BEGIN IMMEDIATE;") {
            EXPECT_EQ(r.status, 0) << Show(r);
            EXPECT_EQ(r.out, before.out) << "not the committed state";
        } else {
            EXPECT_EQ(r.status, 3);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(
                r.err,
                "kqcache-report: /kq/template/vc/cache.db is being written by a running kqcache "
                "(database is locked); try again when it has finished\n");
        }
        // Rolling back restores the rows and releases the lock before the next pass opens a new
        // connection.
        ASSERT_EQ(sqlite3_exec(raw, "ROLLBACK;", nullptr, nullptr, nullptr), SQLITE_OK);
    }
}

TEST(KqcacheReport, HostWithoutDatabaseAndOptions) {
    // One container and no kqcache run, so no cache.db exists.
    TestHost h;
    h.Add(101);
    ASSERT_TRUE(h.ok());
    kqsim::RunResult r = h.RunProgram(ReportProgram(), {});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(
        r.err,
        "kqcache-report: /kq/template/vc/cache.db: no cache database: kqcache has not run on this "
        "host\n");
    // Reporting must not create the database as a side effect of opening it.
    EXPECT_FALSE(Exists(h.Path("/kq/template/vc/cache.db")));

    struct Case {
        std::vector<std::string> args;
        int status;
        bool usage_out, usage_err;
    };
    // --help prints usage on stdout with status 0; a bad option or a positional argument prints it
    // on stderr with status 1.
    const Case cases[] = {
        {{"--help"}, 0, true, false},
        {{"-x"}, 1, false, true},
        {{"101"}, 1, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(Join(c.args));
        r = h.RunProgram(ReportProgram(), c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out.find("Usage: ") != std::string::npos, c.usage_out) << r.out;
        EXPECT_EQ(r.err.find("Usage: ") != std::string::npos, c.usage_err) << r.err;
    }
    r = h.RunProgram(ReportProgram(), {"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "kqcache-report 6.0.0-2\n");
}

}  // namespace
}  // namespace kqcache_e2e
