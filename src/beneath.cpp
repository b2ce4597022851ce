#include "beneath.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <string_view>
#include <vector>

#include "extract_beneath.h"
#include "extract_names.h"

namespace {

// What a call leaves in a skorva_parent before it knows anything.
constexpr skorva_parent no_parent{-1, 0, 0, 0, 0, nullptr, nullptr, nullptr, 0};

// What a skorva_beneath handle is: the names of the directories met so far,
// and the chain through them.
struct held_chain {
    explicit held_chain(int rootfd) : dirs(rootfd, &names) {}
    name_tree names; // before dirs, which refers to it
    beneath dirs;
    std::vector<std::string_view> parts; // scratch of each call
};

held_chain *state_of(skorva_beneath *chain) {
    return reinterpret_cast<held_chain *>(chain);
}

// The directory of `parts` but the last, reached through `dirs`: its
// descriptor (held by `dirs`), or -1 with the problem in `parent`.
int reach_parent(beneath &dirs, name_tree &names, std::string_view stored,
                 const std::vector<std::string_view> &parts, skorva_parent *parent) {
    name_tree::id dir = name_tree::root;
    for (size_t i = 0; i + 1 < parts.size(); i++)
        dir = names.add(dir, parts[i]);
    beneath_problem p;
    const int fd = dirs.reach(dir, false, &p);
    if (fd < 0) {
        parent->error = p.code;
        parent->reason = p.why;
        parent->reason_end = p.why_end;
        parent->reason_error = p.error;
        // The subject is the first components joined, as many as its slashes tell.
        const size_t k = (size_t)std::count(p.subject.begin(), p.subject.end(), '/');
        parent->subject_len =
            k < parts.size() ? (size_t)(parts[k].data() + parts[k].size() - stored.data()) : 0;
    }
    return fd;
}

// Split `stored` into `parts` and reach the holding directory through
// `dirs`: 0 with `parent->fd` held by `dirs`, 1 or 2 as the public calls
// give them.
int reach(beneath &dirs, name_tree &names, std::string_view stored,
          std::vector<std::string_view> &parts, skorva_parent *parent) {
    parts.clear();
    if (const char *why = split_member_name(stored, &parts)) {
        parent->why = why;
        return 1;
    }
    const int fd = reach_parent(dirs, names, stored, parts, parent);
    if (fd < 0)
        return 2;
    parent->fd = fd;
    parent->entry = (size_t)(parts.back().data() - stored.data());
    parent->entry_len = parts.back().size();
    return 0;
}

std::string_view stored_name(const char *name, size_t len) {
    return {name == nullptr ? "" : name, name == nullptr ? 0 : len};
}

} // namespace

int skorva_open_parent_beneath(int rootfd, const char *name, size_t len, skorva_parent *parent) {
    *parent = no_parent;
    try {
        name_tree names;
        beneath dirs(rootfd, &names);
        std::vector<std::string_view> parts;
        const int rc = reach(dirs, names, stored_name(name, len), parts, parent);
        if (rc != 0)
            return rc;
        // `dirs` closes what it holds: the caller gets a descriptor of its own.
        parent->fd = fcntl(parent->fd, F_DUPFD_CLOEXEC, 0);
        if (parent->fd < 0) {
            parent->error = errno;
            parent->subject_len = 0;
            parent->reason = "cannot hold the directory reached";
            parent->reason_end = "";
            parent->reason_error = parent->error;
            return 2;
        }
        return 0;
    } catch (const std::bad_alloc &) {
        // Nothing allocates once a descriptor is had: `dirs` closed it.
        *parent = no_parent;
        return -1;
    }
}

int skorva_beneath_open(int rootfd, skorva_beneath **chain) {
    void *memory = malloc(sizeof(held_chain));
    if (memory == nullptr)
        return -1;
    try {
        *chain = reinterpret_cast<skorva_beneath *>(new (memory) held_chain(rootfd));
        return 0;
    } catch (const std::bad_alloc &) {
        free(memory);
        return -1;
    }
}

int skorva_beneath_parent(skorva_beneath *chain, const char *name, size_t len,
                          skorva_parent *parent) {
    *parent = no_parent;
    held_chain *held = state_of(chain);
    try {
        return reach(held->dirs, held->names, stored_name(name, len), held->parts, parent);
    } catch (const std::bad_alloc &) {
        // The chain may have stopped anywhere: it is reached afresh next time.
        held->dirs.release();
        *parent = no_parent;
        return -1;
    }
}

void skorva_beneath_held(const skorva_beneath *chain, uint64_t *dev, uint64_t *ino) {
    const auto *held = reinterpret_cast<const held_chain *>(chain);
    const beneath::identity id = held->dirs.top_identity();
    *dev = id.dev;
    *ino = id.ino;
}

void skorva_beneath_close(skorva_beneath *chain) {
    if (chain == nullptr)
        return;
    held_chain *held = state_of(chain);
    held->~held_chain();
    free(held);
}
