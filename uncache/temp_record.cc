/*
 * Keeps the on-disk list of temporary entries that a restore makes inside a container. load reads
 * the file lazily, once, and every public operation calls it first, so an earlier run's entries
 * come before new ones. add appends hex-encoded lines and flushes them before the entries are
 * made, and forget drops entries in memory. sync rewrites the file through a temporary file, or
 * removes it when it is empty. remove_leftovers checks each loaded entry by type, device and inode
 * below the root before unlinking it.
 */
#include "uncache/temp_record.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "support/beneath.h"
#include "support/message.h"
#include "support/tempfile.h"

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Only lowercase digits are accepted, which is what format writes.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// A decimal number of `text` from *at up to a space; advances *at past
// the space.  False when there is none.
bool take_number(const std::string &text, size_t *at, unsigned long long *value) {
    // Twenty digits is the length of the largest 64-bit value. For example, with text "12 34 61"
    // and *at 0, the value is 12 and *at becomes 3.
    size_t end = text.find(' ', *at);
    if (end == std::string::npos || end == *at || end - *at > 20) return false;
    unsigned long long v = 0;
    for (size_t i = *at; i < end; i++) {
        if (text[i] < '0' || text[i] > '9') return false;
        v = v * 10 + static_cast<unsigned long long>(text[i] - '0');
    }
    *value = v;
    *at = end + 1;
    return true;
}

// One line (without its line break) as an entry; false when malformed.
bool parse_line(const std::string &line, TempRecord::Entry *entry) {
    size_t at = 0;
    unsigned long long dev, ino;
    if (!take_number(line, &at, &dev) || !take_number(line, &at, &ino)) return false;
    size_t length = line.size() - at;
    // The path field must be a non-empty, even count of hex digits, two per byte.
    if (length == 0 || length % 2 != 0) return false;
    std::string rel;
    for (size_t i = at; i < line.size(); i += 2) {
        int high = hex_value(line[i]), low = hex_value(line[i + 1]);
        if (high < 0 || low < 0) return false;
        char c = static_cast<char>(high * 16 + low);
        // A NUL byte is rejected: a container's names cannot hold one, and it would cut the path
        // short in c_str.
        if (c == '\0') return false;
        rel += c;
    }
    entry->rel = std::move(rel);
    entry->dev = static_cast<dev_t>(dev);
    entry->ino = static_cast<ino_t>(ino);
    return true;
}

// Flushes the directory that holds `path`, so that a new or renamed
// name in it survives a crash.
void sync_parent(const std::string &path) {
    size_t slash = path.rfind('/');
    // For example, "lock/101.uncache" gives "lock", "/x" gives "/", and a bare name gives ".".
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    UniqueFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.valid()) fsync(fd.get());
}

// Whether a failure to reach an entry means that it is no longer there.
bool gone(int err) {
    // With these errors the entry no longer exists at its path, or the path no longer leads to it.
    // The entry is then dropped without a message.
    return err == ENOENT || err == ENOTDIR || err == ELOOP || err == EXDEV || err == EINVAL;
}

}  // namespace

TempRecord::TempRecord(std::string path) : path_(std::move(path)) {}

std::vector<TempRecord::Entry> TempRecord::parse(const std::string &text) {
    std::vector<Entry> entries;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // Only text that ends in a line break counts. A trailing fragment is never parsed.
        if (end == std::string::npos) break;  // cut short: never completed
        Entry entry;
        // Malformed lines are skipped one by one, and the lines around them still count.
        if (parse_line(text.substr(start, end - start), &entry)) entries.push_back(entry);
        start = end + 1;
    }
    return entries;
}

std::string TempRecord::format(const Entry &entry) {
    char numbers[64];
    snprintf(numbers, sizeof numbers, "%llu %llu ", static_cast<unsigned long long>(entry.dev),
             static_cast<unsigned long long>(entry.ino));
    std::string line = numbers;
    // Taking each byte as unsigned keeps c >> 4 within 0..15 for bytes of 0x80 and above.
    for (unsigned char c : entry.rel) {
        line += kHexDigits[c >> 4];
        line += kHexDigits[c & 15];
    }
    return line + "\n";
}

int TempRecord::load() {
    // A repeated call gives the first result again and restores its errno.
    if (loaded_) {
        errno = load_error_;
        return load_error_ != 0 ? -1 : 0;
    }
    loaded_ = true;
    UniqueFd fd(open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
        // A missing file is an empty record, not an error.
        if (errno == ENOENT) return 0;
        load_error_ = errno;
        return -1;
    }
    std::string text;
    char buffer[65536];
    ssize_t n;
    while ((n = read(fd.get(), buffer, sizeof buffer)) != 0) {
        if (n < 0) {
            if (errno == EINTR) continue;
            load_error_ = errno;
            return -1;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
    entries_ = parse(text);
    return 0;
}

int TempRecord::remove_leftovers(int root_fd, const std::string &private_root) {
    if (load() != 0) {
        fprintf(stderr, "%s: %s\n", path_.c_str(), strerror(errno));
        return -1;
    }
    std::vector<Entry> kept;
    for (const Entry &entry : entries_) {
        std::string shown = private_root + "/" + entry.rel;
        std::string name;
        // The parent directory is opened below root_fd, and `name` receives the last path
        // component. AT_SYMLINK_NOFOLLOW below keeps a link at that name from being followed.
        UniqueFd dir(open_parent_beneath(root_fd, entry.rel, &name));
        struct stat st;
        int err = 0;
        if (!dir.valid()) {
            err = errno;
        } else if (fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            err = errno;
        } else if (!S_ISREG(st.st_mode) || st.st_dev != entry.dev || st.st_ino != entry.ino) {
            // The entry is dropped from the record but not reported, since the file there is not
            // the one recorded.
            continue;  // not the entry this tool made: never touched
        } else if (unlinkat(dir.get(), name.c_str(), 0) != 0) {
            err = errno;
        } else {
            if (!quiet)
                fprintf(stderr, "Removed temporary file %s left by an interrupted run\n",
                        shown.c_str());
            continue;
        }
        if (gone(err)) continue;
        fprintf(stderr, "Unable to remove temporary file %s left by an interrupted run: %s\n",
                shown.c_str(), strerror(err));
        kept.push_back(entry);
    }
    entries_ = std::move(kept);
    // The file is rewritten even when nothing changed. A failure is only reported, and the count
    // is still returned.
    if (sync() != 0) fprintf(stderr, "%s: %s\n", path_.c_str(), strerror(errno));
    return static_cast<int>(entries_.size());
}

int TempRecord::add(const std::string &rel, const struct stat &st) {
    return add(std::vector<Entry>{{rel, st.st_dev, st.st_ino}});
}

int TempRecord::add(const std::vector<Entry> &entries) {
    // If the file could not be read, a later sync would drop its entries, so nothing is added
    // either.
    if (load() != 0) return -1;
    if (entries.empty()) return 0;
    if (!append_fd_.valid()) {
        append_fd_.reset(
            open(path_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!append_fd_.valid()) return -1;
        // Flushes the new file's directory entry, so the record itself survives a crash.
        sync_parent(path_);
    }
    // A line that an earlier write left without its end is closed first.
    struct stat now;
    char last = '\n';
    if (fstat(append_fd_.get(), &now) != 0) return -1;
    // pread is used because the descriptor appends. If the last byte is not a line break, an
    // earlier write was cut short, and a line break is written first so the fragment never joins
    // the new lines.
    if (now.st_size > 0 && pread(append_fd_.get(), &last, 1, now.st_size - 1) != 1) return -1;
    std::string text(last != '\n' ? 1 : 0, '\n');
    for (const Entry &entry : entries) text += format(entry);
    // The entries join the in-memory list only after the write and flush succeed.
    if (write_all(append_fd_.get(), text) != 0 || fdatasync(append_fd_.get()) != 0) return -1;
    entries_.insert(entries_.end(), entries.begin(), entries.end());
    return 0;
}

void TempRecord::forget(const std::string &rel) {
    // Every entry with this path is removed, duplicates included.
    entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                  [&rel](const Entry &e) { return e.rel == rel; }),
                   entries_.end());
}

int TempRecord::sync() {
    if (load() != 0) return -1;
    // Closing here makes the next add reopen the file by name, since the rename below puts a new
    // inode at that path.
    append_fd_.reset();
    std::string temp = path_ + ".new";
    if (entries_.empty()) {
        unlink(temp.c_str());  // left by a rewrite that a crash cut short
        if (unlink(path_.c_str()) != 0 && errno != ENOENT) return -1;
        return 0;
    }
    std::string text;
    for (const Entry &entry : entries_) text += format(entry);
    TempFile file;
    // The new text goes to path_ + ".new" and is committed over path_ with the file and its
    // directory synced.
    if (file.create_fixed(AT_FDCWD, temp, 0600) != 0 || write_all(file.fd(), text) != 0) return -1;
    return file.commit(path_, kSyncFile | kSyncDir);
}
