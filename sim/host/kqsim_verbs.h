// The verbs of the kqsim host tool (internal to kqsim).
//
// Each verb gets its own argument vector (argv[0] is the verb) and returns
// the process exit status: 0 done, 1 the operation failed, 2 bad usage;
// `run` returns the status of the command it ran.  Messages go to standard
// error prefixed "kqsim: ".
#ifndef KQ_SIM_HOST_KQSIM_VERBS_H_
#define KQ_SIM_HOST_KQSIM_VERBS_H_

namespace kqsim_tool {

constexpr int kUsage = 2;

int verb_create(int argc, char **argv);
int verb_add(int argc, char **argv);
int verb_fill(int argc, char **argv);
int verb_pkgset(int argc, char **argv);
int verb_cache(int argc, char **argv);
int verb_attach(int argc, char **argv);
int verb_mount(int argc, char **argv);  // "mount" and "umount"
int verb_quota(int argc, char **argv);
int verb_fail(int argc, char **argv);
int verb_fault(int argc, char **argv);
int verb_run(int argc, char **argv);
int verb_log(int argc, char **argv);

// Prints "kqsim: " and the message on standard error; returns `status`.
int complain(int status, const char *format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace kqsim_tool

#endif  // KQ_SIM_HOST_KQSIM_VERBS_H_
