// Host and container configuration files: readers and one-line rewrite.
//
// The host's global file "/etc/sysconfig/kq" gives the template directory
// (TEMPLATE).  A container's file "<dir>/<veid>.conf" (dir normally
// "/etc/sysconfig/kq-scripts"), or any configuration file given by path,
// gives UUID, OSTEMPLATE, VE_ROOT, VE_PRIVATE, KQCACHE and TEMPLATES.
//
// Reading rules, common to all readers: whole physical lines are read,
// whatever their length; double quotes are turned into spaces; a value is
// the first run of characters without space, tab, "=" or newline after the
// key.  A key must stand at the start of the line as a whole word (for
// VE_ROOT and VE_PRIVATE blanks may precede it); when several lines set a
// key, the last one that yields a value wins.  No other shell syntax (no
// comments, escapes or expansion besides $VEID) is interpreted.
//
// Values are copied into buffers of the caller's with their size given; a
// value that does not fit is reported and refused, never cut.  Messages go
// through tool_message (support/message.h) at level 0 unless noted.
//
// Rewrite protocol (one at a time per process): readStripCaches or
// readStripTemplates with a descriptor result copies every line but the
// key's to a temporary file next to the configuration file; the caller
// appends its new line to the descriptor (appendConfigLine); then exactly
// one of renameTempFile / renameTemplatesTempFile installs the temporary
// file in place of the configuration file, or removeTempFile discards it.
#ifndef KQ_SUPPORT_CONFIG_H_
#define KQ_SUPPORT_CONFIG_H_

#include <cstddef>

#include "support/fileutil.h"
#include "support/host_paths.h"

// Exit status of a program whose global configuration cannot be read.
inline constexpr int kExitNoGlobalConfig = 16;

// Size of a UUID text buffer: 36 characters and the terminator.
inline constexpr size_t kUuidTextSize = 37;

// The host's template directory.  Filled by readGlobalConfig at start-up,
// read everywhere else.  Holds kDefaultTemplateDir until then.
extern char template_dir[kMaxPath];

// State of the rewrite in progress, owned by this module (read only
// elsewhere): path and descriptor of the temporary file; conf_temp_fd is -1
// when no strip is recorded.
extern char conf_temp_path[kMaxPath];
extern int conf_temp_fd;

// Reads TEMPLATE of the global configuration file `path` into
// template_dir.  Without a TEMPLATE value, prints "Unable to read
// TEMPLATE= from /etc/sysconfig/kquse default: /kq/template" and uses
// /kq/template.  Returns 0, or kExitNoGlobalConfig when the file cannot be
// read or its TEMPLATE value does not fit: then every held container lock
// is released, "Unable to read Tessary configuration from %s." is printed
// and the caller is expected to end the process with that status.
[[nodiscard]] int readGlobalConfigFile(const char *path);
[[nodiscard]] int readGlobalConfig();  // readGlobalConfigFile(kGlobalConfigPath)

// template_dir + "/kqcaches" / template_dir + "/kqcaches/" + name, written
// into buf (size bytes).  Returns buf, or nullptr (buf emptied, message
// printed) when the path does not fit.
char *getCachesDir(char *buf, size_t size);
char *getCachePath(char *buf, size_t size, const char *name);

// 1 if `word` is a whole word of the space-separated `list`: an occurrence
// that starts the list or follows a space, and ends the list or is followed
// by a space.  Only the space separates words.  An empty word is in no
// list.  0 otherwise.
int wordInList(const char *list, const char *word);

// Reads UUID of the configuration file `path` into uuid (size bytes; the
// value ends before its first "/").  When there is none and read_only is
// 0, a new random UUID is generated into uuid and appended to the file as
// "\nUUID=%s\n".  Returns 0 success (uuid may be empty when read_only is
// set); 1 the file cannot be read ("Unable to open %s."); 2 the new UUID
// cannot be appended (uuid keeps it, stored nowhere); 3 the value does not
// fit in uuid.  REQUIRES: size >= kUuidTextSize.
int readUUID(const char *path, char *uuid, size_t size, int read_only);

// Reads OSTEMPLATE of `path` into name (size bytes; the value ends before
// its first "/").  The buffer is not cleared first: without a value it is
// left as it was.  Returns 0 when the buffer holds a name afterwards; 1 the
// file cannot be read ("Unable to open %s."); 2 no value and the buffer is
// empty ("Unable to read OSTEMPLATE from %s."); 3 the value does not fit.
int readOsTemplate(const char *path, char *name, size_t size);

// Reads VE_ROOT into root and VE_PRIVATE into priv (priv may be null) from
// the configuration file of `veid` in `conf_dir`, each "$VEID" replaced by
// the ID in decimal.  Returns 0 when both were found; otherwise bit 1 =
// VE_ROOT missing or too long, bit 2 = VE_PRIVATE missing or too long, or 4
// when the file cannot be read; on a non-zero result root holds the
// configuration file's path for the caller's message (or is empty if even
// that does not fit).  Prints only for a value too long.
// REQUIRES: root_size > 0.
int readVeRootPrivateIn(const char *conf_dir, int veid, char *root, size_t root_size,
                        char *priv, size_t priv_size);
int readVeRootPrivate(int veid, char *root, size_t root_size, char *priv, size_t priv_size);

// Reads the KQCACHE value of container `veid` (file in `conf_dir`): the
// whole line, however long, after "KQCACHE=" and the opening quote (if the
// value is quoted), with quotes and line breaks turned into spaces and
// trailing spaces removed; leading spaces stay.  *value gets
// a new text that the caller frees with free(), or nullptr without a
// KQCACHE line.  With fd non-null, every other line is copied unchanged to
// a new temporary file (configuration path + six unique characters, mode
// 0600) whose descriptor goes to *fd and is recorded for the install.
// Returns 0 success; 1 the file cannot be read ("Unable to read
// configuration for VE %d from %s."); 2 the temporary file cannot be
// created (perror form on its path); 3 a write to it failed ("Failed to
// update %s. No space on device?"; the temporary file is removed).  On a
// non-zero result *value is nullptr, *fd is -1 and no temporary file is
// left.  REQUIRES: value != nullptr; no other rewrite in progress.
int readStripCachesIn(const char *conf_dir, int veid, char **value, int *fd);
int readStripCaches(int veid, char **value, int *fd);

// readStripCaches for TEMPLATES of the configuration file `path`; the open
// failure message is "Unable to read configuration for VE from %s.\n".
int readStripTemplates(const char *path, char **value, int *fd);

// Appends `line` to the temporary file `fd` of the rewrite in progress,
// preceded by a newline when the text copied so far does not end with one
// (a configuration file whose last line has no newline), so that the new
// line always starts a line of its own.  Returns 0 when every byte was
// written, -1 otherwise (the caller discards the rewrite).
int appendConfigLine(int fd, const char *line);

// Discards the rewrite in progress: closes fd and removes the temporary
// file.  A descriptor other than the recorded one prints
// "readStripCaches was not followed by removeTempFile/renameTempFile!" and
// the recorded one is closed as well.  Returns 0 when the temporary file
// was removed, -1 otherwise.  veid is not used.
int removeTempFile(int veid, int fd);

// Installs the rewrite in progress: fd is flushed to disk and closed, and
// the temporary file atomically replaces the configuration file of `veid`
// (it keeps mode 0600).  With backup non-null, the old file is first kept
// under "<config>.XXXXXX" (six unique characters) whose name is returned in
// backup (backup_size bytes); an empty backup on return means no backup
// exists ("Failed to generate temporary name for %s" or "Failed to backup
// %s\n" was printed).  On failure "Failed to update %s" and "Correct config
// file is %s" are printed and the old file and the temporary file both stay.
// The descriptor check is that of removeTempFile.  Returns 0 installed, 1
// not installed (also when no strip is in progress).
int renameTempFileIn(const char *conf_dir, int veid, int fd, char *backup, size_t backup_size);
int renameTempFile(int veid, int fd, char *backup, size_t backup_size);

// renameTempFile for the configuration file `path` after
// readStripTemplates; the mismatch message is "readStripTemplates was not
// followed by removeTempFile/renameTempFile!".
int renameTemplatesTempFile(const char *path, int fd, char *backup, size_t backup_size);

// Renames `backup` back to the configuration file of `veid`.  Returns 0
// success, 1 the rename failed (perror form on the backup path), 2 no
// backup given (null or empty).
int restoreConfigBackupIn(const char *conf_dir, int veid, const char *backup);
int restoreConfigBackup(int veid, const char *backup);

#endif  // KQ_SUPPORT_CONFIG_H_
