// Reaching directories beneath a root without following symbolic links (part
// of the library, not installed).
//
// A `beneath` holds the chain of directories from the root to the one it
// reached last, each a node of a name_tree, with the identity (device and
// inode) of the directory met at each level. Reaching another directory climbs
// to the common ancestor and goes down from there with one openat (O_NOFOLLOW
// | O_DIRECTORY) per component, so entries in walk order cost one open each
// time their directory changes.
//
// A directory reached earlier may since have been moved out from beneath
// the root, and its descriptor would follow it. Only a directory that someone
// else may write (not the caller's, or writable by group or others) can lose
// a child that way: every reach first checks, for each such level of the
// chain, that its child on the chain is still there under its name (one
// fstatat each), and reaches afresh from the first that is not.
//
// Descriptors are kept for the last 16 levels of the chain and, further up,
// for every 16th level within 256 levels, every 256th within 4096 and every
// 4096th: at most 64 whatever the depth. A level without one is reopened from
// the nearest one above it (one openat2 call with RESOLVE_BENEATH |
// RESOLVE_NO_SYMLINKS where the kernel has it, else one openat per level) and
// must be the directory first met there.
//
// Once follow_directory_links() was called, a symbolic link on the way that
// the extractor did not make (no `symlink` flag at its name) is followed
// when it leads to a directory: resolved as if the root were `/`, `..` never
// climbing above it, and every further link met on the way resolved alike
// and refused when the extractor made it; the directory found is then opened
// by its resolved path with RESOLVE_IN_ROOT | RESOLVE_NO_SYMLINKS, so a
// component swapped for a link meanwhile fails the open rather than leads
// anywhere. Such a level is checked and reached afresh as any other.
#ifndef SKORVA_EXTRACT_BENEATH_H
#define SKORVA_EXTRACT_BENEATH_H

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "extract_names.h"
#include "format.h"

// Why a directory could not be reached: `why`, the path of the component
// concerned (`subject`), `why_end`; `error` is the errno, or 0. `code` tells
// the cause apart whatever the text: ELOOP for a symbolic link, ENOTDIR for
// another non-directory, else the errno.
struct beneath_problem {
    const char *why = "";
    std::string subject;
    const char *why_end = "";
    int error = 0;
    int code = 0;
    name_tree::id at = name_tree::none; // the component concerned
};

class beneath {
  public:
    // Directories beneath `root_fd` (borrowed; it must stay open), named by
    // the nodes of `names`. `use_openat2` false forces the component walk.
    beneath(int root_fd, const name_tree *names, bool use_openat2 = true);
    ~beneath();
    beneath(const beneath &) = delete;
    beneath &operator=(const beneath &) = delete;

    // A descriptor of directory `dir` (the root for name_tree::root), which
    // lies beneath the root as this call checked, held by this object until
    // the next.
    // With `create`, missing directories on the way are made (mode 0777 less
    // the umask). -1 with `problem` set when a component is a symbolic link,
    // no directory, or cannot be opened or made.
    int reach(name_tree::id dir, bool create, beneath_problem *problem);

    // Close every descriptor but the root's.
    void release();

    // Whether someone else may write the directory last reached (its owner
    // or mode as last seen): only then can another user swap names in it.
    bool top_open() const {
        return !open_levels_.empty() && open_levels_.back() == chain_.size() - 1;
    }

    // Whether someone else may write a directory above the one last
    // reached, and so move it (or that directory) away from beneath the root.
    bool movable() const {
        return !open_levels_.empty() && open_levels_.front() + 1 < chain_.size();
    }

    // The identity of the directory last reached, as met.
    using identity = object_id;
    identity top_identity() const { return chain_.back().met; }

    // The directory last reached had its mode or owner changed by the
    // caller: take them again for the checks.
    void refresh_top();

    // Descriptors held now, the root's included (for tests).
    size_t open_count() const;

    // Called after each directory this object makes and before it opens it,
    // with the directory's descriptor and component (for tests of races).
    std::function<void(int parent_fd, const std::string &component)> after_mkdir;

    // Whether openat2 is used (false once the kernel lacked it).
    bool uses_openat2() const { return openat2_; }

    // Follow symbolic links to directories already beneath the root, as
    // the header says.
    void follow_directory_links() { follow_links_ = true; }

  private:
    struct level {
        name_tree::id id;
        int fd;
        object_id met; // the directory met at this level
    };
    bool keep(size_t level_index, size_t top) const;
    void trim(size_t top);
    void truncate(size_t size);
    void note(size_t index, const struct stat &st);
    bool step(size_t index, name_tree::id child, bool create, beneath_problem *problem);
    int open_span(size_t from, size_t to);
    bool same(int fd, size_t index) const;
    bool reopen(size_t index);
    void verify();
    void explain(int at, name_tree::id child, int err, beneath_problem *problem) const;
    bool made_link(const std::vector<std::string> &path) const;
    int open_resolved(const std::vector<std::string> &path, int flags) const;
    int follow(name_tree::id child, beneath_problem *problem) const;

    const name_tree *names_;
    bool openat2_;
    bool follow_links_ = false;
    uid_t euid_;
    std::vector<level> chain_;        // chain_[0] is the root
    std::vector<name_tree::id> down_; // scratch of reach()
    std::vector<size_t> open_levels_; // levels someone else may write, ascending
};

#endif
