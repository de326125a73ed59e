// The host's fixed paths and the prefixes of the reference texts that
// containers hold: the one place where they are spelled.
#ifndef KQ_SUPPORT_HOST_PATHS_H_
#define KQ_SUPPORT_HOST_PATHS_H_

// Platform commands, run through the shell.
inline constexpr char kKqctlCommand[] = "/usr/sbin/kqctl";    // mount, umount
inline constexpr char kQuotaCommand[] = "/usr/sbin/kqquota";  // disk quota on, off, show
inline constexpr char kFsutilCommand[] = "/usr/sbin/kqfsutil";
inline constexpr char kPkgCommand[] = "/usr/sbin/kqpkg";

// The host's global configuration (it names the template directory), the
// directory of the containers' configuration files "ID.conf", and the
// template directory when the global configuration names none.
inline constexpr char kGlobalConfigPath[] = "/etc/sysconfig/kq";
inline constexpr char kContainerConfigDir[] = "/etc/sysconfig/kq-scripts";
inline constexpr char kDefaultTemplateDir[] = "/kq/template";

// Directory of the lock files (not created by the programs).
inline constexpr char kLockDir[] = "/kq/lock";
// Task spool directory of the cache tool.
inline constexpr char kSpoolDir[] = "/var/spool/corvanta/kqcache";

// A cache reference: kCacheReferencePrefix + UUID + "/" + source + path,
// relative to the template directory; the source a container's own files
// are cached under is kOwnSourceName.
inline constexpr char kCacheReferencePrefix[] = "////vc/";
inline constexpr char kOwnSourceName[] = "___";
// A reference into a named cache: kCachesReferencePrefix + NAME + PATH.
inline constexpr char kCachesReferencePrefix[] = "////kqcaches/";

#endif  // KQ_SUPPORT_HOST_PATHS_H_
