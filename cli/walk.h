// Walking the trees given to create: each PATH in turn, a directory before
// its contents, the entries of one directory in bytewise order of their
// names. Symbolic links are never followed, not even for a PATH itself.
#ifndef SKORVA_CLI_WALK_H
#define SKORVA_CLI_WALK_H

#include <sys/stat.h>

#include <functional>
#include <string>

struct walk_item {
    std::string path;            // the object's path, relative to the working directory
    std::string name;            // its member name
    struct stat st {};           // its status, when error is 0
    int error = 0;               // errno when the status could not be had
    bool listing_failed = false; // a directory whose entries could not be read (error set)
};

// Calls `visit` for every object in walk order; returning false stops the
// walk. A PATH whose member name is empty (`.`, `/`) is not visited itself,
// only its contents. A directory whose entries cannot be read is visited,
// then visited again with listing_failed set.
void walk_tree(const std::string &path, const std::string &name,
               const std::function<bool(const walk_item &)> &visit);

#endif
