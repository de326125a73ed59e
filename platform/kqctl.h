// What the suite relies on of the platform's container control library
// libkqctl.so.1.  The functions are those of the library; the programs link
// the real library on a container host and the simulated one (sim/) here.
#ifndef KQ_PLATFORM_KQCTL_H_
#define KQ_PLATFORM_KQCTL_H_

extern "C" {

// A parsed container configuration.  After a successful kqctl_conf_parse
// `ve_root` and `ve_private` hold VE_ROOT and VE_PRIVATE as parsed ($VEID
// substituted), or are null when the configuration does not set them.
// The handle owns both texts.
struct kqctl_conf_handle {
    char *ve_root;
    char *ve_private;
    void *priv;  // library-private
};

// Status record filled by kqctl_get_env_status; bit value 2 of `mask`
// (the first 32-bit word) is set when the container is mounted.
constexpr int KQCTL_ENV_STATUS_MOUNTED = 2;
struct kqctl_env_status {
    int mask;
};

// Converts a container name as typed into the form the library looks up.
// `out` holds at least twice the length of `in` plus one.  0 on success.
int kqctl_convertstr(const char *in, char *out, int outlen);

// Looks up a container by (converted) name.  0 and *envid set on success.
int kqctl_get_envid_by_name(const char *name, int *envid);

// Writes the configuration path of container `envid` into buf.
int kqctl_get_env_conf_path(int envid, char *buf, int len);

// Opens a configuration file; null on failure (see kqctl_get_last_error).
struct kqctl_conf_handle *kqctl_conf_open(const char *path, int flags);

// Parses the opened configuration of container `envid`.  0 on success.
int kqctl_conf_parse(int envid, struct kqctl_conf_handle *handle);

// Fills `status` (a buffer of `len` bytes).  0 on success.
int kqctl_get_env_status(int envid, void *status, int len);

// Layout version of a private area: negative if it cannot be told.
int kqctl_env_layout_version(const char *private_path);

void kqctl_conf_close(struct kqctl_conf_handle *handle);

// Text of the last failure.
const char *kqctl_get_last_error(void);

}  // extern "C"

#endif  // KQ_PLATFORM_KQCTL_H_
