// One-line rewrite of a configuration file through a temporary file.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "support/alloc.h"
#include "support/config.h"
#include "support/config_lines.h"
#include "support/fd.h"
#include "support/message.h"
#include "support/tempfile.h"

// This names the temporary file of the rewrite in progress. It is kept after a failed install so
// it can be shown to the user, and emptied after a rename or removal.
char conf_temp_path[kMaxPath] = "";
// This is -1 when no rewrite is in progress. Only one rewrite at a time is tracked.
int conf_temp_fd = -1;

namespace {

constexpr char kCachesMismatch[] =
    "readStripCaches was not followed by removeTempFile/renameTempFile!";
constexpr char kTemplatesMismatch[] =
    "readStripTemplates was not followed by removeTempFile/renameTempFile!";

// The value of the line `line` that starts with `key` and "=": the rest
// after the opening quote (right after "=" when the value is not quoted),
// quotes and line breaks turned into spaces, without trailing spaces.
// Leading spaces are part of the value.
std::string StripValue(std::string line, size_t key_size) {
    size_t start = key_size + 1;
    // An opening quote is skipped. For KQCACHE="c1 c2   " the closing quote and newline become
    // spaces, and trimming leaves c1 c2.
    if (start < line.size() && line[start] == '"') start++;
    if (start >= line.size()) return {};
    std::string value = line.substr(start);
    for (char &c : value) {
        if (c == '"' || c == '\n') c = ' ';
    }
    size_t end = value.find_last_not_of(' ');
    value.resize(end == std::string::npos ? 0 : end + 1);
    return value;
}

// Reads the value of `key` from `path` and, with fd non-null, copies every
// other line to a new temporary file.  Results as readStripCaches; the
// caller prints the message of result 1.
int Strip(const char *path, std::string_view key, char **value, int *fd) {
    *value = nullptr;
    if (fd != nullptr) *fd = -1;
    ConfigLines file(path);
    if (!file.is_open()) return 1;

    UniqueFd temp;
    const std::string pattern = std::string(path) + "XXXXXX";
    std::string temp_path = pattern;
    if (fd != nullptr) {
        // A name too long for conf_temp_path fails the same way as a failed creation, with
        // ENAMETOOLONG for perror.
        if (temp_path.size() >= sizeof(conf_temp_path)) {
            errno = ENAMETOOLONG;
        } else {
            temp.reset(create_temp_beside(AT_FDCWD, path, 0600, &temp_path));
        }
        if (!temp.valid()) {
            perror(pattern.c_str());
            return 2;
        }
    }

    std::string found;
    bool have_value = false;
    std::string line;
    while (file.Next(&line)) {
        // The size test makes line[key.size()] valid. The key must be followed directly by '=', so
        // KQCACHEX= and XKQCACHE= lines are copied. Each matching line is dropped, and the last
        // one gives the value.
        if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 &&
            line[key.size()] == '=') {
            found = StripValue(std::move(line), key.size());
            have_value = true;
            continue;
        }
        // Other lines are copied byte for byte, with or without their newline. A failed write
        // removes the partial copy and returns 3.
        if (temp.valid() && write_all(temp.get(), line) != 0) {
            tool_message(0, "Failed to update %s. No space on device?", path);
            temp.reset();
            unlink(temp_path.c_str());
            return 3;
        }
    }
    // A read error discards the copy, so no partial file can be installed.
    if (file.failed()) {
        if (temp.valid()) {
            temp.reset();
            unlink(temp_path.c_str());
        }
        return 1;
    }
    if (temp.valid()) {
        memcpy(conf_temp_path, temp_path.c_str(), temp_path.size() + 1);
        conf_temp_fd = temp.release();
        *fd = conf_temp_fd;
    }
    // A key with an empty value gives an empty string, and an absent key leaves *value null. The
    // caller frees the copy.
    if (have_value) *value = xstrdup(found.c_str());
    return 0;
}

// Closes `fd` and the recorded descriptor (after a mismatch message when
// they differ).  Returns whether a strip was recorded; with `synced`, also
// whether the recorded file reached the disk.
bool CloseTemp(int fd, const char *mismatch, bool *synced) {
    int recorded = conf_temp_fd;
    if (fd != recorded) {
        tool_message(0, "%s", mismatch);
        if (fd >= 0) close(fd);
    }
    if (recorded < 0) return false;
    // A failed fsync still closes the descriptor but leaves synced false, so Install keeps the
    // original and does not rename.
    if (synced != nullptr) *synced = fsync(recorded) == 0;
    close(recorded);
    conf_temp_fd = -1;
    return true;
}

// Hard-links `conf` to a new name "<conf>.XXXXXX" returned in backup.
void Backup(const std::string &conf, char *backup, size_t backup_size) {
    static constexpr char kChars[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string name = conf + ".XXXXXX";
    if (name.size() < backup_size) {
        for (int attempt = 0; attempt < 100; attempt++) {
            unsigned char random[6];
            if (getrandom(random, sizeof(random), 0) != sizeof(random)) break;
            for (size_t i = 0; i < sizeof(random); i++) {
                // Six random letters or digits replace the Xs. Up to 100 names are tried while
                // link reports EEXIST.
                name[name.size() - 6 + i] = kChars[random[i] % (sizeof(kChars) - 1)];
            }
            // The hard link keeps the old contents under the backup name once the rename replaces
            // conf.
            if (link(conf.c_str(), name.c_str()) == 0) {
                CopyValue(name, backup, backup_size);
                return;
            }
            if (errno != EEXIST) {
                tool_message(0, "Failed to backup %s\n", conf.c_str());
                backup[0] = '\0';
                return;
            }
        }
    }
    tool_message(0, "Failed to generate temporary name for %s", conf.c_str());
    if (backup_size > 0) backup[0] = '\0';
}

int Install(const std::string &conf, int fd, char *backup, size_t backup_size,
            const char *mismatch) {
    bool synced = false;
    if (!CloseTemp(fd, mismatch, &synced)) {
        tool_message(0, "Failed to update %s", conf.c_str());
        if (backup != nullptr && backup_size > 0) backup[0] = '\0';
        return 1;
    }
    if (backup != nullptr) Backup(conf, backup, backup_size);
    // If the sync or the rename fails, conf_temp_path is kept and printed so the user can find the
    // rewritten file.
    if (synced && rename(conf_temp_path, conf.c_str()) == 0) {
        conf_temp_path[0] = '\0';
        return 0;
    }
    tool_message(0, "Failed to update %s", conf.c_str());
    tool_message(0, "Correct config file is %s", conf_temp_path);
    return 1;
}

}  // namespace

int readStripCachesIn(const char *conf_dir, int veid, char **value, int *fd) {
    std::string conf = ConfPath(conf_dir, veid);
    int result = Strip(conf.c_str(), "KQCACHE", value, fd);
    if (result == 1) {
        tool_message(0, "Unable to read configuration for VE %d from %s.", veid, conf.c_str());
    }
    return result;
}

int readStripCaches(int veid, char **value, int *fd) {
    return readStripCachesIn(kContainerConfigDir, veid, value, fd);
}

int readStripTemplates(const char *path, char **value, int *fd) {
    int result = Strip(path, "TEMPLATES", value, fd);
    if (result == 1) tool_message(0, "Unable to read configuration for VE from %s.\n", path);
    return result;
}

int appendConfigLine(int fd, const char *line) {
    struct stat st;
    if (fstat(fd, &st) != 0) return -1;
    char last = '\n';
    // The last byte shows whether the file ends in a newline, and an empty file counts as ending
    // in one. After the copied text A=1, the line B=2\n is written as \nB=2\n.
    if (st.st_size > 0 && pread(fd, &last, 1, st.st_size - 1) != 1) return -1;
    std::string text(last == '\n' ? 0 : 1, '\n');
    text.append(line);
    // pread leaves the offset alone, so the seek is what places the write after the existing text.
    if (lseek(fd, 0, SEEK_END) < 0) return -1;
    return write_all(fd, text);
}

int removeTempFile(int /*veid*/, int fd) {
    if (!CloseTemp(fd, kCachesMismatch, nullptr)) return -1;
    int result = unlink(conf_temp_path) == 0 ? 0 : -1;
    conf_temp_path[0] = '\0';
    return result;
}

int renameTempFileIn(const char *conf_dir, int veid, int fd, char *backup, size_t backup_size) {
    return Install(ConfPath(conf_dir, veid), fd, backup, backup_size, kCachesMismatch);
}

int renameTempFile(int veid, int fd, char *backup, size_t backup_size) {
    return renameTempFileIn(kContainerConfigDir, veid, fd, backup, backup_size);
}

int renameTemplatesTempFile(const char *path, int fd, char *backup, size_t backup_size) {
    return Install(path, fd, backup, backup_size, kTemplatesMismatch);
}

int restoreConfigBackupIn(const char *conf_dir, int veid, const char *backup) {
    // 2 means there is no backup to restore. 1 means the rename failed and was reported through
    // perror.
    if (backup == nullptr || backup[0] == '\0') return 2;
    std::string conf = ConfPath(conf_dir, veid);
    if (rename(backup, conf.c_str()) != 0) {
        perror(backup);
        return 1;
    }
    return 0;
}

int restoreConfigBackup(int veid, const char *backup) {
    return restoreConfigBackupIn(kContainerConfigDir, veid, backup);
}
