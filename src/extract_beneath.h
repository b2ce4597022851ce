// Reaching directories beneath a root without following symbolic links (part
// of the library, not installed).
//
// Every reach starts at the root: a directory reached for an earlier entry
// may since have been moved elsewhere, and a descriptor of it would follow.
// Going down takes one openat2 call with RESOLVE_BENEATH |
// RESOLVE_NO_SYMLINKS for up to 4000 bytes of components where the kernel has
// it, and one openat with O_NOFOLLOW | O_DIRECTORY per component otherwise
// (and wherever a directory has to be made, or a refusal named). The cost of
// a reach is that of its path's bytes, as for any lookup by name.
//
// The chain of levels from the root to the directory reached last is kept,
// with descriptors for the last 16 levels and, further up, for every 16th
// level within 256 levels, every 256th within 4096 and every 4096th: at most
// 64 whatever the depth.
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

    // A descriptor of directory `dir` (the root for name_tree::root), reached
    // from the root by this call and held by this object until the next.
    // With `create`, missing directories on the way are made (mode 0777 less
    // the umask). -1 with `problem` set when a component is a symbolic link,
    // no directory, or cannot be opened or made.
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
    bool step(size_t index, name_tree::id child, bool create, beneath_problem *problem);
    int open_many(int at, const std::vector<name_tree::id> &path, size_t from, size_t to);
    void explain(int at, name_tree::id child, int err, beneath_problem *problem) const;

    const name_tree *names_;
    bool openat2_;
    std::vector<level> chain_;        // chain_[0] is the root
    std::vector<name_tree::id> down_; // scratch of reach()
};

#endif
