// A container's configuration parameters, read and changed by the library
// itself: the configuration file "/etc/sysconfig/kq-scripts/ID.conf",
// resolved through symbolic links, holds lines NAME="VALUE".
//
// No program of the suite uses these (the tools go through
// support/config.h).  Failures marked "ends" call error() with status 1.
// replace_parameter() runs sed through the shell with the name, value and
// path placed unquoted into its command, as the commands of this part do:
// it refuses (ends) for a name that is not a plain word, a value holding a
// single quote, "#", "\", "&" or a line feed, or a path holding anything
// but letters, digits and "._-/+,:@%".  Never hand it anything read from a
// container's files.
#ifndef KQ_SRC_PARAMS_H_
#define KQ_SRC_PARAMS_H_

#include <cstddef>

// Directory of the container configuration files; the tests point it
// elsewhere.  Default "/etc/sysconfig/kq-scripts".
extern const char *param_conf_dir;

// Follows `path` (a buffer of `size` bytes) through at most 100 symbolic
// links (a relative target counts from the link's own directory) and
// writes the final path back.  Returns the number of links followed; -1
// after 100 links, or when the final path does not fit the buffer (it is
// then left unchanged; a path is never cut).  A missing entry ends: "Can't
// stat '%s'"; an unreadable link ends: "Can't read link '%s'".  Debug line
// "real path '%s'\n" at level 4.
int resolve_links(char *path, size_t size);

// The value of the last line of `file` that begins with `name` (a plain
// prefix comparison): the first token of the rest of the line split at '"',
// tab, '=' and line feed ("" when the rest holds none).  An owned string,
// or null when no line matches.  A file that can't be opened ends ("Unable
// to open '%s'").  Debug lines "%s=\"%s\" from %s\n" or "Unable to load %s
// from '%s'\n" at level 4.
char *read_parameter_from(const char *file, const char *name);

// read_parameter_from() on the configuration file of container `ctid`.
char *read_parameter(int ctid, const char *name);

// Appends the line NAME="VALUE" (after a line feed when the file does not
// end with one).  Returns 0; failures end: "Unable to open %s.\n", "Error
// during write to file '%s'\n".
int append_parameter(int ctid, const char *name, const char *value);

// Runs "sed -i 's#\(^NAME=\).*#\1"VALUE"#g' FILE" through the shell
// ("execute: %s \n" at level 4).  Returns 0; a non-zero status (or a
// refused text, see above) ends: "Warning: Some error occur during
// correction config %s \n".
int replace_parameter(int ctid, const char *name, const char *value);

// Appends the parameter when it has no value, replaces it when the value
// differs, does nothing when equal ("new parameter: %s=\"%s\"\n" at level
// 4 when it changes something).  Returns 0.
int set_parameter(int ctid, const char *name, const char *value);

// Adds `word` to the value: the value becomes `word` when there is none;
// when the value does not contain `word` (as a substring), its trailing
// blanks are stripped and one blank and the word appended.  Returns 0.
int add_parameter_word(int ctid, const char *name, const char *word);

// VE_PRIVATE of container `ctid` with its first "$VEID" replaced by the ID
// ("private area of CT %d: '%s'\n" at level 4); an owned string.  A missing
// value ends: "Can't read from %s config for CT %d.\n".
char *private_area_of(int ctid);

#endif  // KQ_SRC_PARAMS_H_
