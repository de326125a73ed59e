// The library's calls of platform and OS template tools: mount table,
// disk quota, OS template configuration and package lists, and new UUIDs.
// No program of the suite uses them.  The commands run through the shell
// with their arguments unquoted; texts that the shell would interpret are
// refused (see each function).
#ifndef KQ_SRC_TOOLS_H_
#define KQ_SRC_TOOLS_H_

// The quota command; the tests point it elsewhere.  Default
// "/usr/sbin/kqquota".
extern const char *quota_command;

// 1 when "/proc/mounts" has a "kqfs" line holding ":" + path + " " (the
// shell command "grep \"kqfs\" /proc/mounts | grep -q \":PATH \" "), else
// 0.  A path holding a quote, "$", "`", "\" or a line feed is refused: 0.
int kqfs_mounted(const char *path);

// Inodes in use of container `ctid`: the first number of the second line
// printed by "QUOTA -b stat ID 2>/dev/null", each line parsed as
// "%14i %14i %14i".  -1 when the command can't be started or its first line
// does not parse ("Error while reading block quota for VPS %d\n" at level
// 4), -2 when the second does not ("Error while reading inode quota for VPS
// %d\n").
int quota_inodes_used(int ctid);

// The OS template prefix of the configuration file `conf_file`: OSTEMPLATE
// (a missing value, or one holding anything but letters, digits and "._-",
// gives "Failed to read OSTEMPLATE from %s\n" at level 4 and null) is
// given to "kqpkg info -q OSTEMPLATE config_path", whose first line must be
// "/kq/template" followed, after slashes, by three path components and
// more ("Failed to get config_path\n" at level 4 / "Wrong config_path:
// %s\n" at level 2 and null otherwise).  The three components (at least 5
// characters) become ostemplate_prefix ("Prefix: %s\n" at level 4); a copy
// owned by the caller is returned.
char *load_ostemplate_prefix(const char *conf_file);

// Reads the package list `list_file` (lines of three words: name,
// architecture, version) into kqpackages_array: for each line the forms
// NAME_VERSION_ARCH (the first ":" written "%3a"), NAME-VERSION.ARCH and,
// for a version without ":", NAME-0:VERSION.ARCH ("Package: %s\n" at level
// 4 for each).  Returns kqpackages_array (null-terminated, owned by the
// library until the next call).  A file that can't be opened ends
// ("Unable to open '%s'"), as does a line short of a word ("Failed to read
// name from %s", "Failed to read arch from %s", "Failed to read version
// from %s") or exhausted memory ("Failed to allocate %d").
char **load_package_list(const char *list_file);

// A new random UUID in its 36-character lower-case text form; owned by the
// caller.
char *new_uuid_string();

#endif  // KQ_SRC_TOOLS_H_
