/*
 * Puts stdio streams on large heap buffers and sets glibc's malloc thresholds for reuse of freed
 * blocks.
 */
#include "stream.h"

#include <malloc.h>

#include <new>

bool buffer_stream(FILE *stream, size_t size, std::unique_ptr<char[]> &owner) {
    static char *standard_buffers[3]; // never freed: see stream.h
    const bool standard = stream == stdin || stream == stdout || stream == stderr;
    const int index = stream == stdin ? 0 : stream == stdout ? 1 : 2;
    // A later call for the same standard stream keeps the first buffer, whatever `size` it passes.
    if (standard && standard_buffers[index] != nullptr)
        return true;
    char *buffer = new (std::nothrow) char[size];
    if (buffer == nullptr)
        return false;
    if (standard)
        standard_buffers[index] = buffer;
    else
        owner.reset(buffer);
    // C requires this before any other operation on the stream.
    return setvbuf(stream, buffer, _IOFBF, size) == 0;
}

void keep_freed_memory() {
    // Setting these also stops glibc from adjusting the thresholds itself.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
}
