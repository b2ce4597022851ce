/*
 * Walks a tree depth first, handing each object to a callback before its contents. walk_tree
 * builds the top item and walk_object recurses from it; a false from the callback passes up
 * through the levels and ends the walk. A failed lstat or listing is reported in the item, and the
 * siblings still follow if the callback returns true.
 */
#include "walk.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "handles.h"
#include "member.h"

static std::string child_path(const std::string &dir, const char *child) {
    std::string out = dir;
    if (!out.empty() && out.back() != '/')
        out += '/';
    out += child;
    return out;
}

// The names in directory `path`, sorted bytewise, or an errno.
static int list_directory(const std::string &path, std::vector<std::string> &names) {
    Fd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid())
        return errno;
    DirPtr dir(fdopendir(fd.get()));
    if (!dir)
        return errno;
    // Only after fdopendir succeeds: until then Fd must close the descriptor, afterwards both
    // owners would.
    fd.release(); // the directory stream owns it now
    // readdir returns null both at the end and on failure; a zeroed errno before each call lets
    // the check after the loop tell them apart.
    errno = 0;
    while (const dirent *entry = readdir(dir.get())) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
        errno = 0;
    }
    if (errno != 0)
        return errno;
    std::sort(names.begin(), names.end());
    return 0;
}

// Visit `item` (already named) and, for a directory, everything beneath it.
static bool walk_object(walk_item &item, bool visit_self,
                        const std::function<bool(const walk_item &)> &visit) {
    if (lstat(item.path.c_str(), &item.st) != 0)
        item.error = errno;
    // An unnamed top is still visited when lstat failed, or its error would be lost.
    if ((visit_self || item.error != 0) && !visit(item))
        return false;
    if (item.error != 0 || !S_ISDIR(item.st.st_mode))
        return true;

    std::vector<std::string> names;
    if (const int err = list_directory(item.path, names); err != 0) {
        item.error = err;
        item.listing_failed = true;
        return visit(item);
    }
    for (const std::string &child : names) {
        walk_item sub;
        sub.path = child_path(item.path, child.c_str());
        sub.name = join_name(item.name, child);
        if (!walk_object(sub, true, visit))
            return false;
    }
    return true;
}

void walk_tree(const std::string &path, const std::string &name,
               const std::function<bool(const walk_item &)> &visit) {
    walk_item top;
    top.path = path;
    top.name = name;
    walk_object(top, !name.empty(), visit);
}
