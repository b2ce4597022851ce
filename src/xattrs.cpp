#include "xattrs.h"

#include <fnmatch.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

bool skorva_xattr_wanted(const skorva_xattr_filter *filter, const char *name) {
    if (filter == nullptr)
        return true;
    bool kept = filter->ninclude == 0;
    for (size_t i = 0; !kept && i < filter->ninclude; i++)
        kept = fnmatch(filter->include[i], name, 0) == 0;
    for (size_t i = 0; kept && i < filter->nexclude; i++)
        kept = fnmatch(filter->exclude[i], name, 0) != 0;
    return kept;
}

namespace {

// The object of a descriptor, for the attribute calls.
struct object {
    int fd;
    char path[32]; // /proc/self/fd/N for an O_PATH descriptor, else empty

    object(int fd_, bool path_fd) : fd(fd_) {
        path[0] = '\0';
        if (path_fd)
            snprintf(path, sizeof path, "/proc/self/fd/%d", fd_);
    }
    ssize_t list(char *buf, size_t size) const {
        return path[0] != '\0' ? listxattr(path, buf, size) : flistxattr(fd, buf, size);
    }
    ssize_t get(const char *name, void *buf, size_t size) const {
        return path[0] != '\0' ? getxattr(path, name, buf, size) : fgetxattr(fd, name, buf, size);
    }
    int set(const char *name, const void *value, size_t size) const {
        return path[0] != '\0' ? setxattr(path, name, value, size, 0)
                               : fsetxattr(fd, name, value, size, 0);
    }
};

bool unsupported(int error) {
    return error == ENOTSUP || error == ENOSYS;
}

// A buffer that starts on the stack and moves to the heap when a call says
// it is too small.
struct scratch {
    char local[4096];
    char *heap = nullptr;
    size_t size = sizeof local;

    ~scratch() { free(heap); }
    char *data() { return heap != nullptr ? heap : local; }
    bool grow(size_t need) {
        char *p = static_cast<char *>(realloc(heap, need));
        if (p == nullptr)
            return false;
        heap = p;
        size = need;
        return true;
    }
};

// Call `fill(buf, size)` (a list or get call) into `buf` until it fits:
// the count, or -1 with errno (ENOMEM when no buffer could be had).
template <typename Fill> ssize_t fetch(scratch &buf, Fill fill) {
    for (;;) {
        const ssize_t n = fill(buf.data(), buf.size);
        if (n >= 0 || errno != ERANGE)
            return n;
        const ssize_t need = fill(nullptr, 0);
        if (need < 0)
            return -1;
        if (!buf.grow((size_t)need + 1)) {
            errno = ENOMEM;
            return -1;
        }
    }
}

} // namespace

int skorva_xattrs_load(int fd, bool path_fd, const skorva_xattr_filter *filter, skorva_ext *ext) {
    const object obj(fd, path_fd);
    scratch names;
    const ssize_t n = fetch(names, [&](char *b, size_t s) { return obj.list(b, s); });
    if (n < 0)
        return errno == ENOMEM ? -1 : unsupported(errno) ? 0 : 2;
    const size_t before = ext->count;
    const char *list = names.data();
    scratch value;
    for (size_t at = 0; at < (size_t)n; at += strlen(list + at) + 1) {
        const char *name = list + at;
        if (!skorva_xattr_wanted(filter, name))
            continue;
        const ssize_t len = fetch(value, [&](char *b, size_t s) { return obj.get(name, b, s); });
        if (len < 0 && errno == ENODATA)
            continue; // removed since it was listed
        int rc = len < 0 ? (errno == ENOMEM ? -1 : 2)
                         : skorva_ext_add_xattr(ext, name, value.data(), (size_t)len);
        if (rc == 2 && len >= 0)
            rc = 0; // a name no record can hold cannot come from the system
        if (rc != 0) {
            const int error = errno;
            while (ext->count > before) {
                ext->count--;
                free(ext->attrs[ext->count].name);
                free(ext->attrs[ext->count].value);
            }
            errno = error;
            return rc;
        }
    }
    skorva_ext_sort(ext);
    return 0;
}

namespace {

template <size_t N> bool starts(const char *name, const char (&prefix)[N]) {
    return strncmp(name, prefix, N - 1) == 0;
}

// What restoring an attribute depends on in its name, found once: only
// names of system.* and security.* or trusted.* need more than a look at
// their first letter.
struct attr_class {
    bool acl = false;             // system.posix_acl_*: set before the others
    bool acl_default = false;     // the default ACL
    bool privileged_only = false; // trusted.* or security.*
    bool capability = false;      // set last, and only with the owner
};

attr_class class_of(const char *name) {
    attr_class c;
    if (name[0] == 's') {
        c.acl = starts(name, "system.posix_acl_");
        c.acl_default = c.acl && strcmp(name, skorva_xattr_acl_default) == 0;
        c.privileged_only = starts(name, "security.");
        c.capability = c.privileged_only && strcmp(name, skorva_xattr_capability) == 0;
    } else if (name[0] == 't') {
        c.privileged_only = starts(name, "trusted.");
    }
    return c;
}

// 0 to set it now, 1 to skip it (counted), 2 not in this pass.
int placement(const attr_class &c, uint32_t flags) {
    if ((flags & skorva_xattr_only_default) != 0 && !c.acl_default)
        return 2;
    if ((flags & skorva_xattr_no_default) != 0 && c.acl_default)
        return 2;
    if ((flags & skorva_xattr_privileged) == 0 && c.privileged_only)
        return 1;
    if ((flags & skorva_xattr_owned) == 0 && c.capability)
        return 1;
    return 0;
}

} // namespace

size_t skorva_xattrs_store(int fd, bool path_fd, const skorva_ext *ext,
                           const skorva_xattr_filter *filter, uint32_t flags, size_t *skipped,
                           skorva_xattr_failed failed, void *context) {
    const object obj(fd, path_fd);
    size_t failures = 0;
    const skorva_xattr *capability = nullptr;
    auto put = [&](const skorva_xattr &x) {
        if (obj.set(x.name, x.value, x.len) != 0) {
            failures++;
            failed(context, x.name, errno);
        }
    };
    // ACLs first: they fix the group's permission bits, which other
    // attributes never touch.
    for (int pass = 0; pass < 2; pass++)
        for (size_t i = 0; i < ext->count; i++) {
            const skorva_xattr &x = ext->attrs[i];
            const attr_class c = class_of(x.name);
            if ((pass == 0) != c.acl || !skorva_xattr_wanted(filter, x.name))
                continue;
            switch (placement(c, flags)) {
            case 1:
                ++*skipped;
                continue;
            case 2:
                continue;
            }
            if (c.capability)
                capability = &x;
            else
                put(x);
        }
    if (capability != nullptr)
        put(*capability);
    return failures;
}
