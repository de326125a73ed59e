/*
 * Builds and installs the TEMPLATES line that adds "pkgset/version" to a container's
 * configuration. templates_line decides the text. update_templates has readStripTemplates copy the
 * configuration without its TEMPLATES line into a temporary file, appends the new line and renames
 * that file over the configuration. It drops the temporary file instead when nothing needs adding
 * or the append fails.
 */
#include "pkglink/templates.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "support/config.h"
#include "support/message.h"

std::string templates_line(const char *old_value, const std::string &set_name) {
    if (old_value == nullptr) return "\nTEMPLATES=\"" + set_name + "\"\n";
    // wordInList matches whole words only, so "set/10" or "xset/1" do not count as "set/1".
    if (wordInList(old_value, set_name.c_str())) return "";
    return "TEMPLATES=\"" + std::string(old_value) + " " + set_name + "\"\n";
}

int update_templates(PkglinkRun *run) {
    std::string set_name = run->pkgset + "/" + run->version;
    const char *conf = run->conf_path.c_str();
    char *raw_value = nullptr;
    int fd = -1;
    int rc = readStripTemplates(conf, &raw_value, &fd);
    // The stripped value is malloc-owned and freed on every return, the early error return
    // included.
    std::unique_ptr<char, decltype(&free)> value(raw_value, &free);
    if (rc != 0) {
        fprintf(stderr, "\nFailed to update Container config file!\n");
        return rc;
    }
    std::string line = templates_line(value.get(), set_name);
    // The set is already listed, so the temporary copy is dropped and the configuration stays as
    // it was.
    if (line.empty()) {
        removeTempFile(run->ctid, fd);
        return 0;
    }
    if (appendConfigLine(fd, line.c_str()) != 0) {
        fprintf(stderr, "Failed to update ve.conf for Container %d. No space on device?\n", run->ctid);
        fprintf(stderr, "Please fix a problem and add next line\n%s\nto it manually.\n", line.c_str());
        removeTempFile(run->ctid, fd);
        return kExitTemplatesWrite;
    }
    if (renameTemplatesTempFile(conf, fd, nullptr, 0) != 0) return kExitTemplatesWrite;
    if (!quiet) fprintf(stderr, "Config file for Container %d was updated!\n", run->ctid);
    return 0;
}
