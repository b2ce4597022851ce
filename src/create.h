// Planning what one object of a file system becomes in an archive, and the
// names node creation stores.
//
// skorva_plan_object is the one place where node creation decides, from an
// object's status, what the object becomes: a finished node (a directory, a
// symbolic link with its target, a device, a pipe, an empty regular file, a
// further name of an object already met), a regular file opened and checked
// for its contents to be read, or a refusal with its reason. Every node
// creation function of skorva.h is built on it.
#ifndef SKORVA_CREATE_H
#define SKORVA_CREATE_H

#include <sys/stat.h>

#include <cstdint>

#include "skorva.h"

struct skorva_linklist;

enum skorva_plan_kind : uint32_t {
    skorva_plan_node = 0,     // `node` is the finished node
    skorva_plan_contents = 1, // `fd` is open on the regular file whose contents are to be read
    skorva_plan_refused = 2,  // nothing is held; `refusal` says why
};

enum skorva_refusal : uint32_t {
    skorva_refusal_none = 0,
    skorva_refusal_kind = 1,     // a socket, or another type that no node holds
    skorva_refusal_removed = 2,  // gone before it was opened or its target read
    skorva_refusal_changed = 3,  // another object or kind stands at the name now
    skorva_refusal_system = 4,   // the system refused to open or read it: `error` says why
    skorva_refusal_too_long = 5, // a link target longer than a name record holds
    skorva_refusal_memory = 6,   // no memory for the node
};

struct skorva_plan {
    skorva_plan_kind kind;
    skorva_refusal refusal;
    int error;         // with skorva_refusal_system: the errno
    int fd;            // with skorva_plan_contents: the open file, at offset 0; else -1
    struct stat st;    // the status the plan rests on; for contents, the descriptor's own
    skorva_node *node; // with skorva_plan_node: the node, without a name; else null
    bool registered;   // the object was registered under `name` as its first name
};

// Plan the object `entry` of the directory open as `dirfd` (AT_FDCWD: the
// working directory), whose status `st` the caller took without following a
// link. A regular file with contents is opened without following a link,
// without blocking and without taking a terminal, and planned for reading
// only when the descriptor's own status shows the object of `st`; one found
// empty then becomes a node. A link target is read whole, whatever its
// length. With a registry, an object of several links (anything but a
// directory) met before becomes a hardlink node that names its first name in
// normal form; met first, it is registered under `name` (null: `entry`),
// kept by reference, unless the plan is a refusal. The caller owns what the
// plan holds: it closes `fd` and releases `node`. 0 for a node or contents,
// 1 for a refusal, -1 when memory ran out (refusal skorva_refusal_memory).
int skorva_plan_object(int dirfd, const char *entry, const struct stat *st,
                       skorva_algorithm algorithm, skorva_linklist *links, const char *name,
                       skorva_plan *plan);

// Read and digest the regular file that a contents plan opened, with `fd`
// and `st` as the plan gives them: `st` is the descriptor's own status, so
// the object is not checked again. Results and node as skorva_create_node_fd
// gives them for a regular file; 2 also when `st` is no regular file's.
int skorva_read_planned_file(int fd, const struct stat *st, skorva_algorithm algorithm,
                             skorva_node **node);

// The parts of planning that other readers of a tree share -------------------

// 1 when `a` and `b` are statuses of one object: device, inode and type;
// else 0.
int skorva_same_object(const struct stat *a, const struct stat *b);

// Open the regular file `entry` of `dirfd` (AT_FDCWD: the working directory)
// for reading its contents: without following a final link, without waiting
// for a pipe's writer, without taking a terminal. Kept only when the
// descriptor's own status, given in `*st`, shows a regular file, and with
// `expected` not null the object of `expected`. 0 with `*fd` open (the
// caller closes it); 1 when another object or kind stands at the name (a
// link, a pipe, a socket, another file); 2 when it cannot be opened (errno
// tells; ENOENT: gone). `*fd` is -1 unless 0.
int skorva_open_regular(int dirfd, const char *entry, const struct stat *expected, int *fd,
                        struct stat *st);

// Read the target of the symbolic link `entry` of `dirfd` (the empty name:
// the link that `dirfd` is open on with O_PATH | O_NOFOLLOW) whole, however
// long, into `target` (from malloc). `hint` is its length by the link's
// status, 0 when unknown. 0; 1 when it is longer than a name record holds;
// 2 when readlinkat fails (errno tells; EINVAL: no link); -1 no memory.
// `target` is set only on 0.
int skorva_read_link(int dirfd, const char *entry, size_t hint, skorva_filename *target);

// 1 when a regular file's contents may have changed between the statuses
// `before` and `after` of it (its size, modification time or change time
// differ, to the nanosecond), else 0. A file rewritten in place keeps its
// size but not its times.
int skorva_contents_changed(const struct stat *before, const struct stat *after);

// The member name that node creation stores for `path`, from malloc: the
// components in order without empty and `.` ones, and without everything up
// to a last `..` one, so a leading or trailing '/' goes and `./a//b/` gives
// `a/b`. May be empty (`.`, `/`). Null when no memory could be had.
char *skorva_normal_name(const char *path);

#endif
