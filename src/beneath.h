// Reaching an object beneath a root directory without following any
// symbolic link, for programs that read a tree the way the extractor
// writes one (a comparison with an archive, a check of what was made).
#ifndef SKORVA_BENEATH_H
#define SKORVA_BENEATH_H

#include <cstddef>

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

#endif
