// Node creation: one object of the local file system becomes one node.
//
// The status of the object itself is taken (a symbolic link is stored as a
// link, never followed). skorva_plan_object decides what the object becomes;
// every other function here is built on it. A regular file is opened without
// following a link and without blocking, and its contents are read only when
// the descriptor's own status shows the regular file whose status was taken:
// a name swapped for a link, a pipe or a device between the two is never read
// through. A file whose size or times differ after its contents were read
// changed as it was read. Objects that can carry several names consult the
// hard-link registry, when one is given, so that every name after the first
// becomes a hardlink node instead of a second copy of the object.
#include "create.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "digest_backend.h"
#include "format.h"
#include "io.h"
#include "linklist.h"
#include "skorva.h"

// The kind for a file type, or false for one the format cannot hold (a socket).
static bool kind_of(mode_t mode, skorva_filetype *kind) {
    const std::optional<skorva_filetype> k = kind_of_mode(mode);
    if (k)
        *kind = *k;
    return k.has_value();
}

// Kinds whose further names are hard links; a directory's never are.
static bool may_be_linked(skorva_filetype kind) {
    return kind != directory;
}

int skorva_same_object(const struct stat *a, const struct stat *b) {
    return same_object(*a, *b) ? 1 : 0;
}

int skorva_contents_changed(const struct stat *before, const struct stat *after) {
    const bool changed = before->st_size != after->st_size ||
                         before->st_mtim.tv_sec != after->st_mtim.tv_sec ||
                         before->st_mtim.tv_nsec != after->st_mtim.tv_nsec ||
                         before->st_ctim.tv_sec != after->st_ctim.tv_sec ||
                         before->st_ctim.tv_nsec != after->st_ctim.tv_nsec;
    return changed ? 1 : 0;
}

// Names ----------------------------------------------------------------------------

char *skorva_normal_name(const char *path) {
    const std::string_view whole(path);
    char *out = (char *)malloc(whole.size() + 1);
    if (out == nullptr)
        return nullptr;
    out[normalise_path(whole, out)] = '\0';
    return out;
}

// Set `record` to the normal form of `path`; false without memory or when a
// name record cannot hold it.
static bool set_normal_name(skorva_filename *record, const char *path) {
    char *normal = skorva_normal_name(path);
    if (normal == nullptr || strlen(normal) > name_max) {
        free(normal);
        return false;
    }
    skorva_filename_init(normal, record);
    return true;
}

// Reading ---------------------------------------------------------------------------

int skorva_read_link(int dirfd, const char *entry, size_t hint, skorva_filename *target) {
    // A buffer longer than the target tells that the target was read whole.
    size_t size = hint < 255 ? 256 : hint + 1;
    for (;;) {
        char *buf = (char *)malloc(size);
        if (buf == nullptr)
            return -1;
        const ssize_t n = readlinkat(dirfd, entry, buf, size);
        if (n < 0) {
            const int err = errno;
            free(buf);
            errno = err;
            return 2;
        }
        if ((size_t)n < size && (size_t)n > name_max) {
            free(buf);
            return 1;
        }
        if ((size_t)n < size) {
            buf[n] = '\0';
            skorva_filename_init(buf, target);
            return 0;
        }
        free(buf);
        if (size > name_max)
            return 1;
        size *= 2;
    }
}

// Read up to `len` bytes from the regular file `fd` into `buf`; the count
// read, or -1 on a read error. Fewer than `len` means the file ended first.
// A read that comes back short once `enough` bytes are in is taken for the
// end of the file, as a regular file's reads are short only there, which
// spares the read that would return nothing.
static ssize_t read_upto(int fd, uint8_t *buf, uint64_t len, uint64_t enough) {
    uint64_t got = 0;
    while (got < len) {
        const uint64_t want = len - got;
        const ssize_t n = retry_eintr([&] { return read(fd, buf + got, want); });
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        got += (uint64_t)n;
        if ((uint64_t)n < want && got >= enough)
            break;
    }
    return (ssize_t)got;
}

// Read the contents of the regular file open as `fd`, `expected` bytes long by
// its status, and digest them. 0; 1 when the file's length differs (the
// record then holds what was read, at most `expected` bytes); 2 on a read
// error; -1 when no buffer could be had (for the contents or by the digest
// backend). The record is filled only on 0 and 1.
static int read_file(int fd, uint64_t expected, skorva_file *file, skorva_algorithm algorithm) {
    // One byte more than the status says tells a file that grew without a
    // second read; a file that ended where its status said needs no third.
    // An empty file needs no buffer: its probe byte goes on the stack.
    uint8_t probe;
    uint8_t *data = expected == 0 ? &probe : (uint8_t *)malloc(expected + 1);
    if (data == nullptr)
        return -1;
    const ssize_t got = read_upto(fd, data, expected + 1, expected);
    if (data == &probe)
        data = nullptr;
    if (got < 0) {
        free(data);
        return 2;
    }
    const bool changed = (uint64_t)got != expected;
    file->len.val = changed && (uint64_t)got > expected ? expected : (uint64_t)got;
    if (file->len.val == 0 && data != nullptr) {
        free(data);
        data = nullptr;
    }
    file->data = data;
    if (compute_cksum(file, algorithm) != 0) {
        free(data);
        *file = skorva_file{};
        return -1;
    }
    return changed ? 1 : 0;
}

// The fields of every node, from the status; the payload is the caller's.
static skorva_node *node_from_status(const struct stat &st, skorva_filetype kind) {
    skorva_node *node = (skorva_node *)calloc(1, sizeof *node);
    if (node == nullptr)
        return nullptr;
    node->uid.val = st.st_uid;
    node->gid.val = st.st_gid;
    node->mtime.val = (uint64_t)st.st_mtim.tv_sec;
    node->mode.val = (uint16_t)(st.st_mode & 07777);
    node->filetype.tag = kind;
    return node;
}

skorva_node *skorva_create_node_stat(const struct stat *st) {
    skorva_filetype kind;
    if (!kind_of(st->st_mode, &kind))
        return nullptr;
    skorva_node *node = node_from_status(*st, kind);
    if (node == nullptr)
        return nullptr;
    if (kind == regular) {
        node->filetype.file.len.val = (uint64_t)st->st_size;
        node->filetype.file.cksum.tag = skip;
    } else if (kind == character || kind == block) {
        skorva_device_init(st->st_rdev, &node->filetype.dev);
    }
    return node;
}

// The node of the object open as `fd`, of kind `kind`, which `st` shows.
static int node_of_open(int fd, const struct stat *st, skorva_filetype kind,
                        skorva_algorithm algorithm, skorva_node **out) {
    skorva_node *node = skorva_create_node_stat(st);
    if (node == nullptr)
        return -1;
    int rc = 0;
    if (kind == regular) {
        node->filetype.file = skorva_file{};
        rc = read_file(fd, (uint64_t)st->st_size, &node->filetype.file, algorithm);
        struct stat after;
        if (rc == 0 && (fstat(fd, &after) != 0 || skorva_contents_changed(st, &after) != 0))
            rc = 1;
    } else if (kind == softlink) {
        // A descriptor of a link itself (O_PATH | O_NOFOLLOW) reads its target
        // by the empty name.
        const int got = skorva_read_link(fd, "", (size_t)st->st_size, &node->filetype.target);
        rc = got == -1 ? -1 : got == 0 ? 0 : 2;
    }
    if (rc == 2 || rc == -1) {
        const int err = errno;
        skorva_node_deinit(node);
        errno = err;
        return rc;
    }
    *out = node;
    return rc;
}

int skorva_create_node_fd(int fd, const struct stat *st, skorva_algorithm algorithm,
                          skorva_node **out) {
    *out = nullptr;
    struct stat now;
    skorva_filetype kind;
    if (fstat(fd, &now) != 0 || !same_object(now, *st) || !kind_of(st->st_mode, &kind))
        return 2;
    return node_of_open(fd, st, kind, algorithm, out);
}

int skorva_read_planned_file(int fd, const struct stat *st, skorva_algorithm algorithm,
                             skorva_node **out) {
    *out = nullptr;
    if (!S_ISREG(st->st_mode))
        return 2;
    return node_of_open(fd, st, regular, algorithm, out);
}

skorva_node *skorva_create_hardlink_node(const char *name, const char *target,
                                         const struct stat *st) {
    skorva_node *node = node_from_status(*st, hardlink);
    if (node == nullptr)
        return nullptr;
    if ((name != nullptr && name[0] != '\0' && !set_normal_name(&node->name, name)) ||
        !set_normal_name(&node->filetype.target, target)) {
        skorva_node_deinit(node);
        return nullptr;
    }
    return node;
}

// Planning ---------------------------------------------------------------------------

// Open the regular file `entry` of `dirfd` for its contents, only when the
// descriptor shows the object of `st`; its own status goes to `plan->st`.
static int open_contents(int dirfd, const char *entry, const struct stat &st, skorva_plan *plan) {
    const int rc = skorva_open_regular(dirfd, entry, &st, &plan->fd, &plan->st);
    if (rc == 0) {
        plan->kind = skorva_plan_contents;
        return 0;
    }
    plan->error = errno;
    plan->st = st;
    plan->refusal = rc == 1                 ? skorva_refusal_changed
                    : plan->error == ENOENT ? skorva_refusal_removed
                                            : skorva_refusal_system;
    return 1;
}

// The node of an object whose status tells all there is: a regular file
// gets the digest of no contents, a device its numbers.
static int plan_status_node(const struct stat &st, skorva_algorithm algorithm, skorva_plan *plan) {
    plan->node = skorva_create_node_stat(&st);
    if (plan->node == nullptr) {
        plan->refusal = skorva_refusal_memory;
        return -1;
    }
    if (plan->node->filetype.tag == regular)
        skorva_init_cksum(&plan->node->filetype.file, algorithm);
    plan->kind = skorva_plan_node;
    return 0;
}

// What the object becomes, regardless of other names it may have.
static int plan_own(int dirfd, const char *entry, skorva_filetype kind, skorva_algorithm algorithm,
                    skorva_plan *plan) {
    const struct stat st = plan->st;
    if (kind == regular && st.st_size > 0) {
        const int rc = open_contents(dirfd, entry, st, plan);
        if (rc != 0 || plan->st.st_size > 0)
            return rc;
        // Emptied since the walk: nothing to read.
        close(plan->fd);
        plan->fd = -1;
        plan->kind = skorva_plan_refused;
        return plan_status_node(plan->st, algorithm, plan);
    }
    const int rc = plan_status_node(st, algorithm, plan);
    if (rc != 0 || kind != softlink)
        return rc;
    const int got =
        skorva_read_link(dirfd, entry, (size_t)st.st_size, &plan->node->filetype.target);
    if (got == 0)
        return 0;
    const int err = errno;
    skorva_node_deinit(plan->node);
    plan->node = nullptr;
    plan->kind = skorva_plan_refused;
    plan->error = err;
    // EINVAL: the name no longer holds a link.
    plan->refusal = got == 1        ? skorva_refusal_too_long
                    : got == -1     ? skorva_refusal_memory
                    : err == ENOENT ? skorva_refusal_removed
                    : err == EINVAL ? skorva_refusal_changed
                                    : skorva_refusal_system;
    return got == -1 ? -1 : 1;
}

int skorva_plan_object(int dirfd, const char *entry, const struct stat *st,
                       skorva_algorithm algorithm, skorva_linklist *links, const char *name,
                       skorva_plan *plan) {
    *plan = skorva_plan{};
    plan->kind = skorva_plan_refused;
    plan->fd = -1;
    plan->st = *st;
    skorva_filetype kind;
    if (!kind_of(st->st_mode, &kind)) {
        plan->refusal = skorva_refusal_kind;
        return 1;
    }

    // Further names of an object met before carry only the first name.
    const char *key = name != nullptr ? name : entry;
    if (links != nullptr && may_be_linked(kind) && st->st_nlink > 1) {
        if (const char *first = skorva_linklist_get_or_put(links, st->st_dev, st->st_ino, key)) {
            plan->node = skorva_create_hardlink_node(nullptr, first, st);
            if (plan->node == nullptr) {
                plan->refusal = skorva_refusal_memory;
                return -1;
            }
            plan->kind = skorva_plan_node;
            return 0;
        }
        plan->registered = true;
    }

    const int rc = plan_own(dirfd, entry, kind, algorithm, plan);
    if (rc != 0 && plan->registered) {
        skorva_linklist_forget(links, st->st_dev, st->st_ino, key);
        plan->registered = false;
    }
    return rc;
}

// Node creation by name ------------------------------------------------------------

// A node for `name` of `dirfd`; named by the normal form of `name` when
// `named`, else without a name.
static skorva_node *create_node(int dirfd, const char *name, skorva_algorithm algorithm,
                                skorva_linklist *links, bool named) {
    struct stat st;
    if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return nullptr;
    skorva_plan plan;
    if (skorva_plan_object(dirfd, name, &st, algorithm, links, name, &plan) != 0)
        return nullptr;
    skorva_node *node = plan.node;
    if (plan.kind == skorva_plan_contents) {
        // A file that changed as it was read, or could not be read whole, is
        // not stored: no node would hold a version of it that ever existed.
        const int rc = skorva_read_planned_file(plan.fd, &plan.st, algorithm, &node);
        close(plan.fd);
        if (rc != 0) {
            skorva_node_deinit(node);
            node = nullptr;
        }
    }
    if (node != nullptr && named && !set_normal_name(&node->name, name)) {
        skorva_node_deinit(node);
        node = nullptr;
    }
    if (node == nullptr && plan.registered)
        skorva_linklist_forget(links, st.st_dev, st.st_ino, name);
    return node;
}

skorva_node *skorva_create_node_at(int dirfd, const char *name, skorva_algorithm algorithm,
                                   skorva_linklist *links) {
    return create_node(dirfd, name, algorithm, links, true);
}

// The caller names the node (skorva_filename_init takes the buffer over): a
// name set here would be lost when it does.
skorva_node *skorva_create_node(const char *path, skorva_algorithm algorithm,
                                skorva_linklist *links) {
    return create_node(AT_FDCWD, path, algorithm, links, false);
}
