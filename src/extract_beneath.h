// Reaching directories beneath a root without following symbolic links (part
// of the library, not installed).
//
// A `beneath` holds the chain of directories from the root to the one it
// reached last, each a node of a name_tree. Reaching another directory climbs
// to the common ancestor and goes down from there, so entries in walk order
// cost one open each. Going down takes one openat2 call with
// RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS for several components where the
// kernel has it, and one openat with O_NOFOLLOW | O_DIRECTORY per component
// otherwise (and wherever a directory has to be made, or a refusal named).
//
// Descriptors are kept for the last 16 levels of the chain and, further up,
// for every 16th level within 256 levels, every 256th within 4096 and every
// 4096th: at most 64 whatever the depth. A level without one is reopened from
// the nearest one above it, which over a walk costs about one open per level.
#ifndef SKORVA_EXTRACT_BENEATH_H
#define SKORVA_EXTRACT_BENEATH_H

#include <functional>
#include <string>
#include <vector>

#include "extract_names.h"

// Why a directory could not be reached: `why`, the path of the component
// concerned (`subject`), `why_end`; `error` is the errno, or 0.
struct beneath_problem {
    const char *why = "";
    std::string subject;
    const char *why_end = "";
    int error = 0;
};

class beneath {
  public:
    // Directories beneath `root_fd` (borrowed; it must stay open), named by
    // the nodes of `names`. `use_openat2` false forces the component walk.
    beneath(int root_fd, const name_tree *names, bool use_openat2 = true);
    ~beneath();
    beneath(const beneath &) = delete;
    beneath &operator=(const beneath &) = delete;

    // A descriptor of directory `dir` (the root for name_tree::root), held by
    // this object until the next call. With `create`, missing directories on
    // the way are made (mode 0777 less the umask). -1 with `problem` set when a
    // component is a symbolic link, no directory, or cannot be opened or made.
    int reach(name_tree::id dir, bool create, beneath_problem *problem);

    // Close every descriptor but the root's.
    void release();

    // Descriptors held now, the root's included (for tests).
    size_t open_count() const;

    // Called after each directory this object makes and before it opens it,
    // with the directory's descriptor and component (for tests of races).
    std::function<void(int parent_fd, const std::string &component)> after_mkdir;

    // Whether openat2 is used (false once the kernel lacked it).
    bool uses_openat2() const { return openat2_; }

  private:
    struct level {
        name_tree::id id;
        int fd;
    };
    bool keep(size_t level_index, size_t top) const;
    void trim(size_t top);
    void truncate(size_t size);
    bool ensure_fd(size_t index, beneath_problem *problem);
    bool step(size_t index, name_tree::id child, bool create, beneath_problem *problem);
    int open_many(int at, const std::vector<name_tree::id> &path, size_t from, size_t to);
    void explain(int at, name_tree::id child, int err, beneath_problem *problem) const;

    const name_tree *names_;
    bool openat2_;
    std::vector<level> chain_; // chain_[0] is the root
};

#endif
