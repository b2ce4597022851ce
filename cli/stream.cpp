#include "stream.h"

#include <new>

int buffer_stream(FILE *stream, size_t size) {
    // Never freed: the stream may be flushed during exit.
    char *buffer = new (std::nothrow) char[size];
    if (buffer == nullptr)
        return -1;
    return setvbuf(stream, buffer, _IOFBF, size) == 0 ? 0 : -1;
}
