// Reaching an object beneath a root directory without following any
// symbolic link, for programs that read a tree the way the extractor
// writes one (a comparison with an archive, a check of what was made).
#ifndef SKORVA_BENEATH_H
#define SKORVA_BENEATH_H

#include <cstddef>
#include <cstdint>

// Where a name beneath a root leads: the directory that holds its last
// component, or why that directory cannot be had.
struct skorva_parent {
    int fd;             // with 0: the holding directory, open (the caller closes it); else -1
    size_t entry;       // with 0: the last component is name[entry, entry + entry_len)
    size_t entry_len;   //
    int error;          // with 2: ENOENT (missing), ENOTDIR (a non-directory on the way),
                        // ELOOP (a symbolic link on the way), or the errno of the refusal
    size_t subject_len; // with 2: the component concerned ends the name's first subject_len bytes
    const char *why;    // with 1: why the name is refused (a static text); else null
    // With 2, the reason in the words extraction uses for it: `reason`, the
    // name's first subject_len bytes, `reason_end`, and when `reason_error`
    // is not 0 ": " and its strerror text (static texts; else null and 0).
    const char *reason;
    const char *reason_end;
    int reason_error;
};

// Open the directory that holds the object named `name` (`len` bytes, any
// bytes) beneath the directory open as `rootfd`, every component on the way
// opened from the root as a directory without following a symbolic link,
// so that nothing outside the root is reached whatever the tree holds. The
// last component itself is not looked at. Empty and `.` components are
// left out. 0 with `*parent` set; 1 when the name is refused (absolute, a
// `..` component, a NUL byte, nothing left), as extraction refuses it; 2
// when a directory on the way cannot be reached; -1 without memory.
int skorva_open_parent_beneath(int rootfd, const char *name, size_t len, skorva_parent *parent);

// A chain of directories beneath a root, held from one name to the next:
// names in the directory reached last cost no system call, and a name
// elsewhere opens only the components below the part it shares with the
// chain. Before each use, every directory on the chain whose parent someone
// else may write is checked to still stand at its name there, so that a
// directory moved or swapped for a link between two names is reached afresh
// and nothing outside the root is reached. One thread at a time.
struct skorva_beneath;

// Hold directories beneath `rootfd` (borrowed: it must stay open until the
// chain is closed). 0 with `*chain` set; -1 without memory.
int skorva_beneath_open(int rootfd, skorva_beneath **chain);
// As skorva_open_parent_beneath, through `chain`; with 0, `parent->fd` is
// the chain's (the caller must not close it) and stays open until the next
// call with `chain` or its close.
int skorva_beneath_parent(skorva_beneath *chain, const char *name, size_t len,
                          skorva_parent *parent);
// The device and inode of the directory the last call with 0 gave, as the
// chain met it when it opened it: equal for two calls, the two descriptors
// are of one directory, so that one taken from the first serves for both.
void skorva_beneath_held(const skorva_beneath *chain, uint64_t *dev, uint64_t *ino);
// Close every directory the chain holds and free it (null: nothing).
void skorva_beneath_close(skorva_beneath *chain);

#endif
