// The containers of the host as their configuration files name them:
// "<dir>/<ID>.conf" for a decimal ID of at least 1, with UUID and NAME.
// Values are read as the suite's other readers read them
// (support/config.h): the last non-empty value of a key at the start of a
// line, double quotes taken as spaces, up to the first blank; a UUID ends
// before its first "/".
#ifndef KQ_REPORT_CONTAINERS_H_
#define KQ_REPORT_CONTAINERS_H_

#include <map>
#include <string>

struct ConfiguredContainer {
    int id = 0;
    std::string name;  // "" without NAME
};

// Container of each UUID found in the configuration files of `dir`; of
// two files with the same UUID, the lower ID.  Files that cannot be read
// and files without UUID are left out; a directory that cannot be read
// gives no container.
std::map<std::string, ConfiguredContainer> read_configured_containers(const std::string &dir);

#endif  // KQ_REPORT_CONTAINERS_H_
