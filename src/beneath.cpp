#include "beneath.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <string_view>
#include <vector>

#include "extract_beneath.h"
#include "extract_names.h"

namespace {

// The directory of `parts` but the last, reached beneath `rootfd`.
int reach_parent(int rootfd, std::string_view stored, const std::vector<std::string_view> &parts,
                 skorva_parent *parent) {
    name_tree names;
    name_tree::id dir = name_tree::root;
    for (size_t i = 0; i + 1 < parts.size(); i++)
        dir = names.add(dir, parts[i]);
    beneath dirs(rootfd, &names);
    beneath_problem p;
    const int fd = dirs.reach(dir, false, &p);
    if (fd < 0) {
        parent->error = p.code;
        // The subject is the first components joined, as many as its slashes tell.
        const size_t k = (size_t)std::count(p.subject.begin(), p.subject.end(), '/');
        parent->subject_len =
            k < parts.size() ? (size_t)(parts[k].data() + parts[k].size() - stored.data()) : 0;
        return 2;
    }
    // `dirs` closes what it holds: the caller gets a descriptor of its own.
    parent->fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (parent->fd < 0) {
        parent->error = errno;
        parent->subject_len = 0;
        return 2;
    }
    return 0;
}

} // namespace

int skorva_open_parent_beneath(int rootfd, const char *name, size_t len, skorva_parent *parent) {
    *parent = skorva_parent{-1, 0, 0, 0, 0, nullptr};
    const std::string_view stored(name == nullptr ? "" : name, name == nullptr ? 0 : len);
    try {
        std::vector<std::string_view> parts;
        if (const char *why = split_member_name(stored, &parts)) {
            parent->why = why;
            return 1;
        }
        const int rc = reach_parent(rootfd, stored, parts, parent);
        if (rc != 0)
            return rc;
        parent->entry = (size_t)(parts.back().data() - stored.data());
        parent->entry_len = parts.back().size();
        return 0;
    } catch (const std::bad_alloc &) {
        if (parent->fd >= 0)
            close(parent->fd);
        parent->fd = -1;
        return -1;
    }
}
