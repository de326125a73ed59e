// Container IDs as the programs take them on their command lines.
#ifndef KQ_SUPPORT_CONTAINER_ID_H_
#define KQ_SUPPORT_CONTAINER_ID_H_

// Converts a container ID operand: the whole text a base-10 number (as
// strtol reads it: leading white space and one sign allowed) from 1 to
// INT_MAX.  Returns 0 and sets *ctid, or -1 (*ctid untouched); prints
// nothing, so that each program keeps its own message.
int parse_container_id(const char *text, int *ctid);

#endif  // KQ_SUPPORT_CONTAINER_ID_H_
