// Adding the package set to the container's TEMPLATES list.
#ifndef KQ_PKGLINK_TEMPLATES_H_
#define KQ_PKGLINK_TEMPLATES_H_

#include <string>

#include "pkglink/run.h"

// Exit code when the new TEMPLATES line cannot be written.
inline constexpr int kExitTemplatesWrite = -10;

// The line that adds `set_name` to a TEMPLATES value `old_value` (null when
// the configuration has no TEMPLATES line): "" when the name is already a
// word of the value, "TEMPLATES=\"OLD NAME\"\n" when there is a value,
// "\nTEMPLATES=\"NAME\"\n" when there is none.
std::string templates_line(const char *old_value, const std::string &set_name);

// Rewrites run->conf_path so that TEMPLATES holds "pkgset/version": the
// TEMPLATES line is stripped, the new line appended at the end and the file
// replaced atomically; nothing changes when the set is already listed.
// Returns 0; the strip's code when the file cannot be read or copied
// ("\nFailed to update Container config file!\n"); -10 when the new line
// cannot be written (the configuration file is left unchanged and the line
// printed for the administrator) or the rewritten file cannot be installed
// (the install names the temporary file that holds it).
int update_templates(PkglinkRun *run);

#endif  // KQ_PKGLINK_TEMPLATES_H_
