// Node creation: one object of the local file system becomes one node.
//
// The status of the object itself is taken (a symbolic link is stored as a
// link, never followed). A regular file is opened without following a link
// and without blocking, and its contents are read only when the descriptor's
// own status shows the regular file whose status was taken: a name swapped
// for a link, a pipe or a device between the two is never read through.
// Objects that can carry several names consult the hard-link registry, when
// one is given, so that every name after the first becomes a hardlink node
// instead of a second copy of the object.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "linklist.h"
#include "digest_backend.h"
#include "skorva.h"

// Flags of every open of a file's contents: never through a final link, never
// waiting for a pipe's writer, never taking a terminal.
static constexpr int contents_flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// The kind for a file type, or false for one the format cannot hold (a socket).
static bool kind_of(mode_t mode, skorva_filetype *kind) {
    switch (mode & S_IFMT) {
    case S_IFREG:
        *kind = regular;
        return true;
    case S_IFLNK:
        *kind = softlink;
        return true;
    case S_IFDIR:
        *kind = directory;
        return true;
    case S_IFCHR:
        *kind = character;
        return true;
    case S_IFBLK:
        *kind = block;
        return true;
    case S_IFIFO:
        *kind = fifo;
        return true;
    default:
        return false;
    }
}

// Kinds whose further names are hard links; directories and symbolic links
// never are.
static bool may_be_linked(skorva_filetype kind) {
    return kind == regular || kind == character || kind == block || kind == fifo;
}

// Whether two statuses describe one object of one kind.
static bool same_object(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino &&
           (a.st_mode & S_IFMT) == (b.st_mode & S_IFMT);
}

// A terminated copy of `n` bytes at `bytes`, handed to the name record.
static bool set_target(skorva_filename *target, const char *bytes, size_t n) {
    char *copy = (char *)malloc(n + 1);
    if (copy == nullptr)
        return false;
    memcpy(copy, bytes, n);
    copy[n] = '\0';
    skorva_filename_init(copy, target);
    return true;
}

static bool read_link_target(int dirfd, const char *name, skorva_filename *target) {
    char buf[4096];
    const ssize_t n = readlinkat(dirfd, name, buf, sizeof buf);
    if (n < 0)
        return false;
    return set_target(target, buf, (size_t)n);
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
        const ssize_t n = read(fd, buf + got, want);
        if (n < 0 && errno == EINTR)
            continue;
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

int skorva_create_node_fd(int fd, const struct stat *st, skorva_algorithm algorithm,
                          skorva_node **out) {
    *out = nullptr;
    struct stat now;
    skorva_filetype kind;
    if (fstat(fd, &now) != 0 || !same_object(now, *st) || !kind_of(st->st_mode, &kind))
        return 2;
    skorva_node *node = skorva_create_node_stat(st);
    if (node == nullptr)
        return -1;
    int rc = 0;
    if (kind == regular) {
        node->filetype.file = skorva_file{};
        rc = read_file(fd, (uint64_t)st->st_size, &node->filetype.file, algorithm);
    } else if (kind == softlink) {
        // A descriptor of a link itself (O_PATH | O_NOFOLLOW) reads its target
        // by the empty name.
        rc = read_link_target(fd, "", &node->filetype.target) ? 0 : 2;
    }
    if (rc == 2 || rc == -1) {
        skorva_node_deinit(node);
        return rc;
    }
    *out = node;
    return rc;
}

skorva_node *skorva_create_hardlink_node(const char *name, const char *target,
                                         const struct stat *st) {
    const size_t name_len = name == nullptr ? 0 : strlen(name);
    const size_t target_len = strlen(target);
    if (name_len > UINT16_MAX || target_len > UINT16_MAX)
        return nullptr; // a name record cannot hold it whole
    skorva_node *node = node_from_status(*st, hardlink);
    if (node == nullptr)
        return nullptr;
    if ((name_len > 0 && !set_target(&node->name, name, name_len)) ||
        !set_target(&node->filetype.target, target, target_len)) {
        skorva_node_deinit(node);
        return nullptr;
    }
    return node;
}

// The contents of the regular file `name` in `dirfd`, which must still be the
// object of `st`. False when it cannot be opened, is another object, or is
// read short (a file that grew is cut at its measured length, as it always
// was); the record is then untouched.
static bool read_regular(int dirfd, const char *name, const struct stat &st, skorva_file *file,
                         skorva_algorithm algorithm) {
    const int fd = openat(dirfd, name, contents_flags);
    if (fd < 0)
        return false;
    struct stat now;
    int rc = 2;
    if (fstat(fd, &now) == 0 && same_object(now, st)) {
        skorva_file got{};
        rc = read_file(fd, (uint64_t)now.st_size, &got, algorithm);
        if (rc == 1 && got.len.val == (uint64_t)now.st_size)
            rc = 0;
        if (rc == 0)
            *file = got;
        else
            skorva_file_deinit(&got);
    }
    close(fd);
    return rc == 0;
}

skorva_node *skorva_create_node_at(int dirfd, const char *name, skorva_algorithm algorithm,
                                   skorva_linklist *links) {
    struct stat st;
    skorva_filetype kind;
    if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !kind_of(st.st_mode, &kind))
        return nullptr;
    skorva_node *node = node_from_status(st, kind);
    if (node == nullptr)
        return nullptr;

    // Further names of an object met before carry only the first name.
    if (links != nullptr && may_be_linked(kind) && st.st_nlink > 1) {
        const char *first = skorva_linklist_get_or_put(links, st.st_dev, st.st_ino, name);
        if (first != nullptr) {
            node->filetype.tag = hardlink;
            if (!set_target(&node->filetype.target, first, strlen(first))) {
                skorva_node_deinit(node);
                return nullptr;
            }
            return node;
        }
    }

    bool ok = true;
    switch (kind) {
    case regular:
        ok = read_regular(dirfd, name, st, &node->filetype.file, algorithm);
        break;
    case softlink:
        ok = read_link_target(dirfd, name, &node->filetype.target);
        break;
    case character:
    case block:
        skorva_device_init(st.st_rdev, &node->filetype.dev);
        break;
    default:
        break; // directory, fifo: no payload
    }
    if (!ok) {
        skorva_node_deinit(node);
        return nullptr;
    }
    return node;
}

skorva_node *skorva_create_node(const char *path, skorva_algorithm algorithm,
                                skorva_linklist *links) {
    return skorva_create_node_at(AT_FDCWD, path, algorithm, links);
}
