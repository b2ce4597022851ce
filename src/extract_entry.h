// Putting one entry on disk (part of the library, not installed): its
// temporary name, the private directories where objects are made and given
// their metadata, its owner, mode and time, its contents with holes, and the
// rename into place.
#ifndef SKORVA_EXTRACT_ENTRY_H
#define SKORVA_EXTRACT_ENTRY_H

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "extension.h"
#include "io.h"
#include "skorva.h"
#include "xattrs.h"

// The permission bits an entry is given: the stored twelve bits; where the
// mode word did not carry 0040, 0100 and 0200 (an earlier writer's word),
// those are filled so that the owner can read and write it and enter a
// directory; set-user-ID and set-group-ID only when `owned`.
mode_t extract_mode(uint16_t stored, skorva_filetype kind, bool owned);

// An entry's extension data, kept for as long as its metadata wait (a
// directory's until it is finished), with its name for reports: a copy in
// one block, made on the extractor's thread and read on the one that sets
// the metadata.
class entry_ext {
  public:
    entry_ext() = default;
    entry_ext(const entry_ext &) = delete;
    entry_ext &operator=(const entry_ext &) = delete;
    ~entry_ext() { free(block_); }

    // Copy the nanoseconds and attributes of `from`, and the entry's name as
    // `stored`. False when out of memory (nothing kept).
    bool assign(const skorva_ext &from, std::string_view stored);
    // The attributes, pointing into the block.
    const skorva_ext &data() const { return data_; }
    // The entry's name as messages give it.
    std::string name() const;

  private:
    skorva_ext data_{};
    std::string_view stored_;
    void *block_ = nullptr;
};

// How attributes are restored, and the attributes that failed, gathered
// from every thread that sets metadata for the extractor's thread to report.
struct xattr_restore {
    bool enabled = true;
    const skorva_xattr_filter *filter = nullptr; // null: all
    bool privileged = false;                     // may set trusted.* and security.*
    struct failure {
        std::string name; // the entry's
        std::string attr;
        int error;
    };
    std::mutex mutex;
    std::vector<failure> failures;
    std::atomic<size_t> skipped{0};
};

// Owner, mode and time of an entry, and its extension data.
struct entry_meta {
    uint32_t uid;
    uint32_t gid;
    uint64_t mtime;
    uint16_t mode;
    skorva_filetype kind;
    std::shared_ptr<const entry_ext> ext = nullptr; // its attributes, when it has any
    uint32_t nsec = 0;                              // the time's nanoseconds
};

// Why setting metadata failed: a fixed text and the errno.
struct meta_problem {
    const char *why;
    int error;
};

// Give the object its owner (with `same_owner`; a stored 0xFFFFFFFF restores
// nothing, so the object stays the caller's and loses its set-ID bits), then
// its mode (not for a symbolic link), then its attributes as `xattrs` says
// (the capability only with its owner; one that fails is gathered there and
// fails nothing else), then its time to the nanosecond. Through `fd` when it
// is open, otherwise through `name` in `dir` without following a link. A
// regular file open as `fd` must be one the caller has just made: an owner
// or mode it was made with is not set again. True, or false with `problem`
// set.
bool set_metadata(int fd, int dir, const char *name, const entry_meta &meta, bool same_owner,
                  meta_problem *problem, xattr_restore *xattrs = nullptr);

// The object of the entry in progress, as a signal handler may remove it:
// `dir`, `name` and `flags` (0, or AT_REMOVEDIR for a directory) are written
// before `active` is set, and `active` is cleared before any changes again.
struct pending_temp {
    std::atomic<int> active{0};
    int dir = -1;
    int flags = 0;
    char name[256] = {}; // a temporary name
    static_assert(std::atomic<int>::is_always_lock_free);
};

// Temporary names `.skorva-` and 16 random letters and digits (80 bits from
// getrandom), which no one else can guess and claim first.
class temp_names {
  public:
    // Write the next name into `out` (at least 32 bytes). False with errno
    // when no random bytes could be had.
    bool next(char *out);

  private:
    bool refill();
    uint8_t pool_[240];
    size_t used_ = sizeof pool_;
};

// The private directories of an extraction: mode 0700, owned by the caller,
// with an unguessable name that also tells which process made it
// (extract_private.h), so that no one else can reach, swap or link what is
// made in them before it is renamed into place. One beneath the root, made
// at first need (beneath the entry's parent when the root may not be
// written), and one beneath the first parent met on each other file system
// (a rename cannot leave one). Removed by remove() with what they hold.
class private_dirs {
  public:
    static constexpr int most = 16;

    // The private directory from which an object can be renamed into
    // `parent`: a descriptor held by this object, or -1 with errno.
    int for_parent(int root, int parent, temp_names *names);
    // Remove every private directory with what it still holds, and close
    // them. Async-signal-safe, and safe to call twice.
    void remove();

  private:
    struct dir {
        int parent = -1; // a descriptor of the directory it was made in
        int fd = -1;
        dev_t dev = 0;
        char name[96] = {}; // private_name_max
    };
    int make(int parent, dev_t dev, temp_names *names);
    dir dirs_[most];
    std::atomic<int> count_{0}; // dirs_[0, count_) are made
};

// Regular files that no name reaches until they are whole: made unnamed in
// their directory (O_TMPFILE) and given their name by a link, which never
// replaces what stands there. Where the file system cannot make one, or the
// process cannot link one, the caller makes a temporary instead.
//
// A new unnamed regular file in `dir` made with the permission bits `mode`
// (as the umask and a default ACL leave them), open for writing: its
// descriptor, or -1 with errno (EOPNOTSUPP when unnamed files cannot be had
// here, or no longer are: see link_unnamed).
int make_unnamed(int dir, mode_t mode);
// The bits an unnamed file for `meta` is made with: its mode without the
// set-ID bits, so that its metadata mostly finds the mode in place. No one
// reaches the file before it is whole, and then it has its metadata; a file
// made under a name is made 0600 instead.
mode_t unnamed_mode(const entry_meta &meta);
// Give the unnamed file `fd` the name `name` in `dir`: 0, or -1 with errno
// (EEXIST when the name is taken; EOPNOTSUPP when the process cannot link
// unnamed files at all, after which make_unnamed refuses too).
int link_unnamed(int fd, int dir, const char *name);

// Contents written at increasing offsets, whole zero blocks (4096 bytes,
// aligned in the file) left as holes; finish sets the length when the file
// ends in one. False with errno on failure.
class sparse_writer {
  public:
    void start(int fd) {
        fd_ = fd;
        pos_ = 0;
        end_ = 0;
    }
    bool write(const uint8_t *data, size_t len);
    bool finish();

  private:
    bool put(const uint8_t *data, size_t len, uint64_t at);
    int fd_ = -1;
    uint64_t pos_ = 0; // contents handed in so far
    uint64_t end_ = 0; // end of what was written
};

#endif
