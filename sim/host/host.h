// kqsimhost: making and driving simulated container hosts.
//
// A simulated host is a directory H whose trees appear at the platform's
// fixed paths while a command runs "in" it (docs/simulated-host.md):
//
//   H/etc/sysconfig/kq                   global configuration (TEMPLATE)
//   H/etc/sysconfig/kq-scripts/ID.conf   container configuration files
//   H/kq/lock, H/kq/template/{vc,kqcaches}, H/kq/private/ID, H/kq/root/ID
//   H/var/spool/corvanta
//   H/sim/{mounts,layouts,log}, H/sim/quota/ID, H/sim/fail/NAME
//
// Paths written into configuration files are the in-run paths ("/kq/...");
// host_path() maps them to H.  A container's files lie in VE_PRIVATE/root
// for layout 0 and in VE_PRIVATE/fs/root otherwise; for a layout other than
// 0, VE_PRIVATE/root is a symbolic link "fs/root", so that both spellings
// reach the same tree.  The "VERSION" link lies in VE_PRIVATE for layouts
// below 4 and in VE_PRIVATE/fs for 4 and above.
//
// Every function returns 0 on success and -1 on failure, leaving a text in
// last_error().  Nothing is printed.  The functions are not thread-safe.
#ifndef KQ_SIM_HOST_HOST_H_
#define KQ_SIM_HOST_HOST_H_

#include <cstdint>
#include <string>
#include <vector>

namespace kqsim {

// Text of the last failure of this library in the calling thread.
const char *last_error();

struct Host {
    std::string dir;  // absolute path of H, without a trailing "/"
};

// Creates the host tree at `dir` (created if missing; must be empty if it
// exists) with "TEMPLATE=/kq/template" in the global configuration.
int host_create(const std::string &dir, Host *host);

// Opens an existing host (H/etc/sysconfig/kq and H/sim must exist).
int host_open(const std::string &dir, Host *host);

// H followed by `view_path` (an absolute in-run path).
std::string host_path(const Host &host, const std::string &view_path);

// Host paths of container `id`: its configuration file, its private area
// (VE_PRIVATE as configured), the directory holding its files (see above)
// and its root (VE_ROOT as configured).  Empty when the container has no
// readable configuration with those keys.
std::string conf_path(const Host &host, int id);
std::string private_dir(const Host &host, int id);
std::string files_dir(const Host &host, int id);
std::string root_dir(const Host &host, int id);

// Host path of the template directory (H/kq/template).
std::string template_dir(const Host &host);

// Maps a file-system version word to the "VERSION" link target:
// "3" -> "005.003", "4" -> "005.004", "none" -> "" (no link), any other
// text is taken as it stands.
std::string fs_version_text(const std::string &word);

struct ContainerSpec {
    int id = 0;                          // 1 .. 2147483647
    int layout = 4;                      // written to sim/layouts
    std::string fs_version = "005.004";  // "VERSION" target; "" = no link
    bool with_uuid = true;               // false: no UUID line
    std::string uuid;                    // "" = a new random UUID
    std::string name;                    // NAME line when not empty
    std::string ostemplate = "centos-5";  // OSTEMPLATE line when not empty
    bool mounted = false;                // listed in sim/mounts
    std::vector<std::string> extra_lines;  // appended to ID.conf as given
};

// Adds a container: ID.conf (VE_ROOT="/kq/root/$VEID",
// VE_PRIVATE="/kq/private/$VEID", OSTEMPLATE, UUID, NAME, extra lines),
// the private area with its files directory and "VERSION" link, the empty
// root directory, the layout line, quota figures (0 of 1048576 blocks,
// 0 of 200000 inodes) and the mount entry when asked.  Fails for an ID
// out of range, a container that exists already or a bad UUID text.
int add_container(const Host &host, const ContainerSpec &spec);

// Reads the UUID value of ID.conf into *uuid ("" when there is none).
int container_uuid(const Host &host, int id, std::string *uuid);

// Value of KEY in ID.conf (quotes removed, $VEID substituted); returns -1
// when the file or the key is missing.
int conf_value(const Host &host, int id, const std::string &key, std::string *value);

// Marks the container mounted or not in sim/mounts (the bind mount is made
// by the next run).  The container must exist.
int set_mounted(const Host &host, int id, bool mounted);
// IDs listed in sim/mounts, in file order.
std::vector<int> mounted_containers(const Host &host);

// ---- Filling containers from one generated template tree ----

struct SizeDist {
    uint64_t min_size = 2048;         // ordinary files: log-uniform in
    uint64_t max_size = 65536;        //   [min_size, max_size]
    double large_share = 0.005;       // share of large files, log-uniform
    uint64_t large_max = 4u << 20;    //   in (max_size, large_max]
};

struct FillSpec {
    std::vector<int> ids;   // containers to fill
    int files = 1000;       // files of the template tree
    double changed = 0.0;   // share of template files each container holds
                            // with other content of the same size
    double extra = 0.0;     // files only this container has, as a share of
                            // `files`
    SizeDist sizes;
    uint64_t seed = 1;
};

enum class FileKind { kTemplate, kChanged, kExtra };

struct PlannedFile {
    std::string path;   // root-relative, beginning with "/"
    uint64_t size;
    FileKind kind;
};

// What fill_containers writes into container `id`: every template file
// (changed or not) in template order, then the extra files.  The same spec
// always gives the same plan; round(changed * files) template files are
// changed and round(extra * files) extra files are added.
std::vector<PlannedFile> fill_plan(const FillSpec &spec, int id);

// Writes the plan into each container's files directory: directories 0755,
// files 0644 owned by the caller, modification times fixed by the seed.
// Existing files at the same paths are replaced.  *bytes (optional)
// receives the total written.
int fill_containers(const Host &host, const FillSpec &spec, uint64_t *bytes = nullptr);

// ---- Package sets, named caches ----

struct PackageSpec {
    std::string word;    // the directory word listed in the configuration
    std::string suffix;  // "", "_i386" or "_all": directory is word+suffix
    std::vector<std::string> prefixes;  // root-relative paths copied from
                                        // the source container
};

struct PackageSetSpec {
    std::string pkgset;   // template_dir/pkgset
    std::string version;  // conf/pkgset.conf.version
    std::vector<std::string> compatible;  // lines of %compatible_sets
    int from = 0;                         // container the files come from
    std::vector<PackageSpec> packages;
};

// Builds template_dir/pkgset/conf/pkgset.conf.version ("%compatible_sets"
// with the OS templates, "%version" with the words) and the package
// directories template_dir/pkgset/word+suffix holding copies (content,
// mode, times) of the source container's regular files below the
// prefixes, at their root-relative paths.  A prefix that names nothing
// fails.
int build_package_set(const Host &host, const PackageSetSpec &spec);

struct NamedCacheSpec {
    std::string name;                   // template_dir/kqcaches/name
    int from = 0;                       // container the files come from
    std::vector<std::string> prefixes;  // default: {"/"}
};

// Builds (or adds to) a named cache with copies of the source container's
// regular files below the prefixes, at their root-relative paths.
int build_named_cache(const Host &host, const NamedCacheSpec &spec);

// Attaches container `id` to named cache `name`: every regular file of the
// container whose root-relative path names a regular file of the cache
// with the same content becomes a magic symbolic link
// "////kqcaches/NAME/PATH" with the file's owner and times, and NAME is
// added to the KQCACHE line (created if missing).  *linked (optional)
// receives the number of links made.
int attach_named_cache(const Host &host, int id, const std::string &name, int *linked = nullptr);

// ---- Platform state: quota, command failures, file faults, log ----

struct QuotaFigures {
    uint32_t block_used = 0, block_soft = 1048576, block_hard = 1048576;
    uint32_t inode_used = 0, inode_soft = 200000, inode_hard = 200000;
};

// Figures printed by "kqquota -b show ID" (two lines of three numbers).
int set_quota(const Host &host, int id, const QuotaFigures &figures);
// Exact text printed instead (for malformed output).
int set_quota_text(const Host &host, int id, const std::string &text);

// Makes the stand-in COMMAND ("kqctl", "kqquota", "kqfsutil", optionally
// with ".VERB": "kqctl.mount", "kqquota.show", ...) exit with `status`
// (1..255) instead of working; status 0 removes the failure.
int set_command_failure(const Host &host, const std::string &command, int status);

// Sets the fault of the file at root-relative `path` of container `id`:
// "busy", "change", "cachefail", "replacefail", or "" to clear it.
int set_file_fault(const Host &host, int id, const std::string &path, const std::string &fault);

// Lines of sim/log (one per stand-in command run: the command name and its
// arguments joined by spaces).
int read_log(const Host &host, std::vector<std::string> *lines);
int clear_log(const Host &host);

// ---- Running inside a host ----

struct RunOptions {
    std::string commands_dir;  // stand-ins; default find_commands_dir()
    std::string sim_bin;       // prepended to PATH; default $KQ_SIM_BIN
    std::string cwd;           // default: the caller's working directory
    std::vector<std::string> env;  // further "KEY=VALUE" entries
    bool capture = true;       // collect standard output and error
    std::string input;         // standard input when capturing
};

struct RunResult {
    int status = -1;  // exit status, or 128 + signal number
    std::string out;  // captured standard output
    std::string err;  // captured standard error
};

// Directory of the built stand-in commands: $KQSIM_COMMANDS, else
// $KQ_BUILD_DIR/sim-commands, else sim-commands next to the directory of
// the running executable.  "" when none holds "kqctl".
std::string find_commands_dir();

// Runs argv (looked up in PATH) in a private mount namespace in which
// /etc/sysconfig, /kq and /var/spool/corvanta are the host's trees and
// /usr/sbin/{kqctl,kqquota,kqfsutil} the stand-ins, with KQSIM_HOST set to
// H; every container listed in sim/mounts has VE_PRIVATE/root bound onto
// VE_ROOT.  Everything else is the real system.  Nothing is created on the
// real host.  Returns 0 when the command ran (its status in result), -1
// when the view could not be built or the command not started.
// REQUIRES: root (CAP_SYS_ADMIN).
int run_in_host(const Host &host, const std::vector<std::string> &argv, const RunOptions &options,
                RunResult *result);

// ---- The real host ----

// A description of the real host's platform paths ("/kq", "/etc/sysconfig",
// "/var/spool/corvanta", "/usr/sbin/kq*"): their existence and identity,
// and the mounts at or below them.  Two equal snapshots mean nothing
// appeared, vanished or was mounted there.
std::vector<std::string> real_host_snapshot();

}  // namespace kqsim

#endif  // KQ_SIM_HOST_HOST_H_
