// Reader of the simulated platform's configuration texts.
//
// A configuration text is a sequence of assignments KEY=VALUE, one a line,
// with blank lines and lines beginning with "#" (after blanks) ignored.
// KEY is a shell name ([A-Za-z_][A-Za-z0-9_]*) followed directly by "=".
// VALUE is made of adjacent pieces, as in a shell assignment:
//   "..."  double quotes: may span lines; backslash escapes ", \, $, ` and a
//          line feed (removed); $VEID and ${VEID} are replaced;
//   '...'  single quotes: taken literally;
//   other  characters up to a blank or line end; a backslash takes the next
//          character literally; $VEID and ${VEID} are replaced.
// After VALUE only blanks and a "#" comment may follow on the line.
// A later assignment of a key replaces an earlier one.
#ifndef KQ_SIM_KQCTL_CONF_TEXT_H_
#define KQ_SIM_KQCTL_CONF_TEXT_H_

#include <map>
#include <string>

namespace kqsim::state {

using ConfValues = std::map<std::string, std::string>;

// Parses `text`, replacing $VEID by `veid`, into *values (cleared first).
// Returns 0, or the 1-based number of the line where the first malformed
// assignment begins, with its description in *error.  With `lenient` a
// malformed line is skipped instead and parsing goes on (result 0).
int parse_conf_text(const std::string &text, const std::string &veid, bool lenient,
                    ConfValues *values, std::string *error);

// Reads the whole regular file `path` into *text, without blocking on
// anything else.  0, or -1 with errno set (EINVAL: not a regular file).
int read_text_file(const std::string &path, std::string *text);

}  // namespace kqsim::state

#endif  // KQ_SIM_KQCTL_CONF_TEXT_H_
