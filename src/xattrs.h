// Extended attributes of objects on disk: reading all of them through a
// descriptor, and setting them in the order an extracted object needs.
//
// A descriptor opened with O_PATH (a symbolic link opened without following
// it, a device) is reached through its /proc/self/fd name, which the
// attribute calls resolve to the object itself, never to a link's target.
#ifndef SKORVA_XATTRS_H
#define SKORVA_XATTRS_H

#include <cstddef>
#include <cstdint>

#include "extension.h"

inline constexpr const char *skorva_xattr_acl_access = "system.posix_acl_access";
inline constexpr const char *skorva_xattr_acl_default = "system.posix_acl_default";
inline constexpr const char *skorva_xattr_capability = "security.capability";

// Which attributes to keep, by tar's rule: with include patterns only the
// names that match one of them, then none that matches an exclude pattern.
// Patterns are shell globs (fnmatch, no flags) on full names.
struct skorva_xattr_filter {
    const char *const *include;
    size_t ninclude;
    const char *const *exclude;
    size_t nexclude;
};

// True when `filter` (null: keep all) keeps the attribute `name`.
bool skorva_xattr_wanted(const skorva_xattr_filter *filter, const char *name);

// Append every attribute of the object open as `fd` that `filter` keeps to
// `ext`, in bytewise order of their names. `path_fd`: `fd` was opened with
// O_PATH. One call on an object without attributes, or on a file system
// without them. 0 (also when the file system has none); 2 when the system
// failed otherwise (errno tells); -1 no memory. On failure `ext` holds what
// it held before.
int skorva_xattrs_load(int fd, bool path_fd, const skorva_xattr_filter *filter, skorva_ext *ext);

enum skorva_xattr_flag : uint32_t {
    // The caller may set trusted.* and security.* attributes (is root).
    skorva_xattr_privileged = 1u << 0,
    // The owner was given too: the capability may be set.
    skorva_xattr_owned = 1u << 1,
    // Only the default ACL (for a directory, when it is finished)...
    skorva_xattr_only_default = 1u << 2,
    // ...or everything else.
    skorva_xattr_no_default = 1u << 3,
};

// Called for an attribute that could not be set, with the errno.
typedef void (*skorva_xattr_failed)(void *context, const char *name, int error);

// Set the attributes of `ext` that `filter` keeps on the object open as `fd`
// (after its owner and mode): the ACLs, then the other attributes, the
// capability last, since a change of owner clears it. Attributes the caller
// may not set at all (trusted.* and security.* unprivileged, the capability
// without the owner) are counted in *skipped and left alone; each other
// failure is handed to `failed`. The number of failures.
size_t skorva_xattrs_store(int fd, bool path_fd, const skorva_ext *ext,
                           const skorva_xattr_filter *filter, uint32_t flags, size_t *skipped,
                           skorva_xattr_failed failed, void *context);

#endif
