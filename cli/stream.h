// Large buffers for the archive and output streams: the record writers make
// many small transfers, which must not each become a system call.
#ifndef SKORVA_CLI_STREAM_H
#define SKORVA_CLI_STREAM_H

#include <cstddef>
#include <cstdio>

inline constexpr size_t archive_buffer_size = size_t{4} << 20;

// Give `stream` a fully buffered mode with a buffer of `size` bytes that lives
// as long as the process (standard streams are flushed at exit, after every
// object of the program is gone). 0, or -1 when it could not be set.
int buffer_stream(FILE *stream, size_t size);

#endif
