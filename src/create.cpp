// Node creation: one path of the local file system becomes one node.
//
// The status of the path itself is taken (a symbolic link is stored as a
// link, never followed). Objects that can carry several names consult the
// hard-link registry, so that every name after the first becomes a hardlink
// node instead of a second copy of the object.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "linklist.h"
#include "skorva.h"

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

static bool read_link_target(const char *path, skorva_filename *target) {
    char buf[4096];
    const ssize_t n = readlink(path, buf, sizeof buf);
    if (n < 0)
        return false;
    return set_target(target, buf, (size_t)n);
}

skorva_node *skorva_create_node(const char *path, skorva_algorithm algorithm,
                                skorva_linklist *links) {
    skorva_node *node = (skorva_node *)calloc(1, sizeof *node);
    if (node == nullptr)
        return nullptr;

    struct stat st;
    skorva_filetype kind;
    if (lstat(path, &st) != 0 || !kind_of(st.st_mode, &kind)) {
        skorva_node_deinit(node);
        return nullptr;
    }
    node->uid.val = st.st_uid;
    node->gid.val = st.st_gid;
    node->mtime.val = (uint64_t)st.st_mtim.tv_sec;
    node->mode.val = (uint16_t)(st.st_mode & 07777);
    node->filetype.tag = kind;

    // Further names of an object met before carry only the first name.
    if (may_be_linked(kind) && st.st_nlink > 1) {
        const char *first = skorva_linklist_get_or_put(links, st.st_dev, st.st_ino, path);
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
        ok = skorva_file_init(path, &node->filetype.file, algorithm) == 0;
        break;
    case softlink:
        ok = read_link_target(path, &node->filetype.target);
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
