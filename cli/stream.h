// Large buffers for the archive and output streams: the record writers make
// many small transfers, which must not each become a system call.
#ifndef SKORVA_CLI_STREAM_H
#define SKORVA_CLI_STREAM_H

#include <cstddef>
#include <cstdio>
#include <memory>

inline constexpr size_t archive_buffer_size = size_t{4} << 20;

// Give `stream` a fully buffered mode with a buffer of `size` bytes. The
// buffer of a stream the command opened is returned, and the caller keeps it
// until the stream is closed; standard streams are flushed at exit, after
// every object of the program is gone, so theirs lives as long as the
// process. False when the buffer could not be set.
bool buffer_stream(FILE *stream, size_t size, std::unique_ptr<char[]> &owner);

// Each entry's contents are allocated, used and freed in turn. Keep freed
// memory in the heap (buffers up to 32 MiB come from it, and up to 64 MiB of
// free memory stays) instead of handing every buffer back to the system, so
// that each entry does not fault in fresh pages.
void keep_freed_memory();

#endif
