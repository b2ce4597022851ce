// The system calls the library and the command make in loops or with fixed
// flags, each written once (part of the library, not installed): a call
// retried while a signal interrupts it, a write that goes on until every
// byte is in, random bytes until the buffer is full, and the flags each use
// of a directory or a file's contents opens it with.
#ifndef SKORVA_IO_H
#define SKORVA_IO_H

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

// Open flags ------------------------------------------------------------------------

// A directory reached beneath another one, to read or make entries in:
// never through a symbolic link at its name.
inline constexpr int dir_open_beneath = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// A directory the user named (`-C DIR`, the working directory): a link to it
// is followed, as a shell follows it.
inline constexpr int dir_open_named = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
// A directory held only to resolve names from (O_PATH: no read access needed).
inline constexpr int dir_open_path = O_PATH | O_DIRECTORY | O_CLOEXEC;
// A file opened to read its contents: never through a final link, never
// waiting for a pipe's writer, never taking a terminal.
inline constexpr int contents_open = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// Loops -----------------------------------------------------------------------------

// `call()` again while it fails with EINTR; its last result. For calls that
// give a negative number on failure, with errno.
template <class Call> auto retry_eintr(Call &&call) -> decltype(call()) {
    for (;;) {
        const auto result = call();
        if (result >= 0 || errno != EINTR)
            return result;
    }
}

// Read from `fd` at its offset into `buf` until `len` bytes are in or the
// file ends, interrupts retried: the count read (fewer than `len` at the
// end), or -1 with errno on a read error.
ssize_t read_full(int fd, void *buf, size_t len);

// As read_full, from offset `at` of `fd`, which does not move.
ssize_t pread_full(int fd, void *buf, size_t len, uint64_t at);

// Write `len` bytes from `data` at offset `at` of `fd`, at most
// file_write_size bytes a call, short writes continued and interrupts
// retried (any thread). False with errno (EIO for a write that took
// nothing) when the file refused them.
bool write_all_at(int fd, const void *data, size_t len, uint64_t at);

// Write `len` bytes from `data` to `fd` at its offset, as write_all_at
// does. The count written: `len`, or fewer with errno.
size_t write_all(int fd, const void *data, size_t len);

// Fill `out` with `len` bytes from the kernel's random source (waiting for
// it only at boot). False with errno when it gives none.
bool random_bytes(void *out, size_t len);

// Open the regular file `entry` of `dirfd` (AT_FDCWD: the working
// directory) with contents_open; kept only when the descriptor's own status,
// given in `*st`, shows a regular file, and with `expected` not null the
// object of `expected`. 0 with `*fd` open (the caller closes it); 1 when
// another object or kind stands at the name (a link, a pipe, a socket,
// another file); 2 when it cannot be opened (errno tells; ENOENT: gone).
// `*fd` is -1 unless 0. (Offered to the library's users by create.h; here
// for the records that read a file by its path.)
int skorva_open_regular(int dirfd, const char *entry, const struct stat *expected, int *fd,
                        struct stat *st);

#endif
