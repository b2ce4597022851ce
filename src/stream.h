// Large buffers for the archive and output streams: the record writers make
// many small transfers, which must not each become a system call.
#ifndef SKORVA_STREAM_H
#define SKORVA_STREAM_H

#include <cstddef>
#include <cstdio>
#include <memory>

inline constexpr size_t archive_buffer_size = size_t{4} << 20;

// The most a file stream hands to one write(2). The kernel caches each write
// in folios of about the write's size, and a 2 MiB folio needs a free 2 MiB
// block: on a virtual machine that gives free blocks of that size back to
// its host, writes of several MiB fault them in again and spent several
// times the system time of writes of this size in some runs. Each write
// costs one system call, which at this size is noise.
inline constexpr size_t file_write_size = size_t{512} << 10;

// Give `stream` a fully buffered mode with a buffer of `size` bytes. The
// buffer of a stream the command opened is returned, and the caller keeps it
// until the stream is closed; standard streams are flushed at exit, after
// every object of the program is gone, so theirs lives as long as the
// process. False when the buffer could not be set.
bool buffer_stream(FILE *stream, size_t size, std::unique_ptr<char[]> &owner);

// Give the pipe open at `fd` room for `pipe_room` bytes, or as many as the
// system lets a user give (nothing happens to anything but a pipe). A pipe's
// default 64 KiB made the archive's writer and its reader take turns for
// every 64 KiB, a wake-up each way.
inline constexpr size_t pipe_room = size_t{1} << 20;
void widen_pipe(int fd);

// A fully buffered stream for writing the regular file open at `fd`, which
// passes at most file_write_size bytes to each write(2) and can seek.
// Closing the stream closes `fd` when `owned`. Null, with errno set, when it
// cannot be made (`fd` is then left open).
FILE *open_file_stream(int fd, bool owned);

// Each entry's contents are allocated, used and freed in turn. Keep freed
// memory in the heap (buffers up to 32 MiB come from it, and up to 64 MiB of
// free memory stays) instead of handing every buffer back to the system, so
// that each entry does not fault in fresh pages.
void keep_freed_memory();

#endif
