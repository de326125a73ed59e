// The run-wide settings and the container table of kqcache.
#include <cstring>

#include "cache/kqcache.h"

int action_mode = 0;
int size_limit = 2048;
int skip_lock = 0;
int global_lock_held = 0;
std::vector<int> ctid_list;
int print_summary_wanted = 0;
int error_status = 0;
int show_progress = 0;

std::vector<Container> container_table;
int next_entry = 0;

Container empty_container(int ctid) {
    Container entry;
    memset(&entry, 0, sizeof entry);
    entry.ctid = ctid;
    return entry;
}
