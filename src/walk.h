// Walking the trees given to create: each PATH in turn, a directory before
// its contents, the entries of one directory in bytewise order of their
// names. Symbolic links are never followed (unless the rules dereference
// them), not even for a PATH itself or a directory on its way: every directory is opened relative
// to its parent's descriptor with O_NOFOLLOW | O_DIRECTORY, one component at a time, and entered
// only when its descriptor shows the directory whose status was taken. So a tree of any depth is
// walked whole (no path is ever built), and a directory swapped for a link during the walk is never
// entered. The walk goes no deeper than names can (65535 bytes): the contents of a directory whose
// children could not be named are reported instead.
#ifndef SKORVA_WALK_H
#define SKORVA_WALK_H

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "handles.h"

class stat_ahead;

// The moments of a tree's way into an archive at which a program may look
// in (its tests change the tree there): an object's status was taken and
// nothing of it opened yet; a regular file was opened and measured, nothing
// read yet; a file streamed to a pipe was digested once, not yet written; a
// chunk of a big file was written into the archive.
enum class tree_point : uint8_t { walked, opened, between_passes, streamed_chunk };
// Called on the thread that reaches the point. `dirfd` and `entry` name the
// object when known (else -1, null); `fd` is its open descriptor when there
// is one (else -1).
using tree_hook = void (*)(tree_point point, const std::string &name, int dirfd, const char *entry,
                           int fd);

// A directory the walk is in, open: whoever keeps a copy keeps the
// descriptor open after the walk has left the directory.
using shared_dir = std::shared_ptr<const Fd>;

struct walk_item {
    int dirfd = -1; // the directory that holds the object, open while visited
    // dirfd as a descriptor that may be kept past the visit; null for a
    // PATH's own object and for what a dereferenced link leads to.
    const shared_dir *dir = nullptr;
    const char *entry = nullptr; // the object's name in that directory
    std::string name;            // its member name
    std::string shown;           // for a PATH's own object: the PATH as typed, for messages
    struct stat st {};           // its status, when error is 0
    int error = 0;               // errno when the status could not be had; ELOOP: a
                                 // symbolic link on the way of a PATH
    bool listing_failed = false; // a directory whose entries could not be read (error set)
    bool changed = false;        // replaced by another object during the walk (not stored)
    bool loop = false;           // dereferenced: a directory the walk is in already (not stored)
};

// Descriptors a walk keeps open at most for the directories it is in (by
// default); deeper levels are closed and, on the way back, opened again
// through ".." and checked to be the same directory. Besides them a walk
// holds up to walk_extra_descriptors: the root or the directory of a PATH,
// and one being opened beside the others.
inline constexpr size_t walk_open_levels = 64;
inline constexpr size_t walk_extra_descriptors = 3;

// What a walk leaves out: objects whose member name a glob pattern matches
// as pattern_matches() takes it (the whole name or a trailing part after a
// '/', `*` matching '/' too; a directory is not entered),
// and with one_file_system the contents of directories on another device
// than the PATH's (the directory itself is visited).
// With `ahead`, the status of runs of entries that are no directories by
// their listing is taken ahead of the walk on its helpers.
// With `dereference`, a symbolic link is walked as the object it leads to
// (under the link's name), and links on a PATH's way are followed; a
// directory reached again that way, one the walk is in, is not entered.
// `open_levels` (at least 1) bounds the directories held open, as
// walk_open_levels says. `hook`, when set, is called at tree_point::walked.
struct walk_rules {
    std::vector<std::string> excludes;
    bool one_file_system = false;
    bool dereference = false;
    stat_ahead *ahead = nullptr;
    size_t open_levels = walk_open_levels;
    tree_hook hook = nullptr;
};

// Calls `visit` for every object in walk order; returning false stops the
// walk. `path` is taken relative to the working directory. A PATH whose
// member name is empty (`.`, `/`) is not visited itself, only its contents.
// A directory whose entries cannot be read is visited, then visited again
// with listing_failed set; one that was replaced is visited once, with
// `changed` set, and not entered. `path` is taken relative to `at` instead
// when given (a directory's descriptor). std::system_error when not even a
// thread to walk on could be had.
void walk_tree(const std::string &path, const std::string &name, const walk_rules &rules,
               const std::function<bool(const walk_item &)> &visit, int at = AT_FDCWD);

#endif
