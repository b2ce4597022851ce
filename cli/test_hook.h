// Points where the test build of the command lets a test change the tree at
// exactly that moment of the walk or of an extraction (see test_hook.cpp). In the command as
// built for use, every call is an empty inline function: no outside input
// can reach any of this.
#ifndef SKORVA_CLI_TEST_HOOK_H
#define SKORVA_CLI_TEST_HOOK_H

#include <string>

#include "walk.h"

enum class hook_point : int {
    walked,         // an object's status was taken, nothing of it opened yet
    opened,         // a regular file was opened and measured, nothing read yet
    between_passes, // a file streamed to a pipe was digested once, not yet written
    extracting,     // extract is about to hand an entry to the extractor
    committing,     // create is about to rename the archive's temporary into place
    comparing,      // compare is about to reach an entry's object on disk
    streamed_chunk, // a chunk of a big file was written into the archive
    writing,        // an extract worker is about to write a file's contents
    rewound,        // extract read a file's heads once and is about to read it again
};

#ifdef SKORVA_TEST_HOOKS
// `dirfd` and `entry` name the object when known (else -1, null); `fd` is its
// open descriptor when there is one (else -1).
void test_hook(hook_point point, const std::string &name, int dirfd, const char *entry, int fd);
// The same hook at the points of a tree written by the library.
void tree_point_hook(tree_point point, const std::string &name, int dirfd, const char *entry,
                     int fd);
inline constexpr tree_hook tree_test_hook = tree_point_hook;
#else
inline void test_hook(hook_point, const std::string &, int, const char *, int) {}
inline constexpr tree_hook tree_test_hook = nullptr;
#endif

#endif
