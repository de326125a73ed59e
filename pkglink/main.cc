// kqpkglink: re-links the files of one container to the files of a package
// set (or of one package directory) in the template area.
//
// Run order: options; template area; package-set configuration file;
// container lock, configuration, status, file-system class, OS template,
// mount; compatibility and package directories; package files loaded;
// container scanned; limits tested; files re-linked; TEMPLATES rewritten;
// unmount, unlock, exit.  A negative exit code leaves the process as that
// value modulo 256.
#include <cstdio>
#include <memory>
#include <string>

#include <sys/stat.h>

#include "pkglink/container.h"
#include "pkglink/options.h"
#include "pkglink/package_relink.h"
#include "pkglink/pkgset.h"
#include "pkglink/run.h"
#include "pkglink/scan.h"
#include "pkglink/templates.h"
#include "support/alloc.h"
#include "support/config.h"
#include "support/regular_file.h"
#include "support/stacks.h"

namespace {

struct FileCloser {
    void operator()(FILE *f) const { fclose(f); }
};
using UniqueFile = std::unique_ptr<FILE, FileCloser>;

// Single-package mode after the preparation.
int run_single_package(PkglinkRun *run) {
    struct stat st;
    if (stat(run->pkgset.c_str(), &st) != 0) {
        perror(run->pkgset.c_str());
        return finish_run(run, -1);
    }
    if (!S_ISDIR(st.st_mode)) {
        fprintf(stderr, "%s is not a directory - exiting...\n", run->pkgset.c_str());
        return finish_run(run, -2);
    }
    pushDir(run->pkgset.c_str());
    relink_single_package(run);
    return finish_run(run, 0);
}

// Package-set mode after the preparation.
int run_package_set(PkglinkRun *run, FILE *config) {
    int rc = read_package_set_config(config, run);
    if (rc != 0) return finish_run(run, rc);
    load_package_set(run);
    if (scan_container(run) == 0) return finish_run(run, 0);
    if (run->test) return finish_run(run, 0);
    if (relink_container(run) == 0) return finish_run(run, 0);
    return finish_run(run, update_templates(run));
}

int pkglink_main(int argc, char **argv) {
    PkglinkRun run;
    int code = parse_command_line(argc, argv, &run);
    if (code >= 0) return code;
    if (readGlobalConfig() != 0) return kExitNoGlobalConfig;

    UniqueFile config;
    if (!run.singlepackage) {
        std::string path = package_set_config_path(run);
        if (path.size() < kMaxPath) config.reset(open_config_file(path.c_str()));
        if (!config) {
            fprintf(stderr, "Unable to open configuration file for %s/%s (%s)\n", run.pkgset.c_str(),
                    run.version.c_str(), path.c_str());
            return kExitNoPkgsetConfig;
        }
    }
    code = prepare_container(&run);
    if (code != 0) return code;
    if (run.singlepackage) return run_single_package(&run);
    return run_package_set(&run, config.get());
}

}  // namespace

int main(int argc, char **argv) {
    install_out_of_memory_handler();
    return exit_status_of(pkglink_main(argc, argv));
}
