// What the stand-in platform commands share: the host they run in, the
// command log and the failures a test sets.
//
// Every stand-in runs inside a simulated host (KQSIM_HOST names it).  It
// first appends its command line to KQSIM_HOST/sim/log, then fails with
// the status in sim/fail/NAME when that file exists, and, once its verb is
// known, with the status in sim/fail/NAME.VERB.
#ifndef KQ_SIM_COMMANDS_STANDIN_H_
#define KQ_SIM_COMMANDS_STANDIN_H_

#include <map>
#include <string>

#include "sim/host/host.h"

namespace kqsim::standin {

// Finds the host, logs the command line and applies sim/fail/NAME.  On
// return 0 *host is set; otherwise the process must exit with the returned
// status (a message is printed).
int start(const char *name, int argc, char **argv, kqsim::Host *host);

// Applies sim/fail/NAME.VERB: the exit status to end with, or 0.
int verb_failure(const kqsim::Host &host, const char *name, const char *verb);

// Reads /etc/sysconfig/kq-scripts/ID.conf.  1 (message printed) when the
// container has no configuration or it cannot be read.
int read_config(const char *name, int id, std::map<std::string, std::string> *values);

// Prints "NAME: message" on standard error.
void error(const char *name, const char *format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace kqsim::standin

#endif  // KQ_SIM_COMMANDS_STANDIN_H_
