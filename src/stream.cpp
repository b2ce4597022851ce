/*
 * Sets up stdio streams and the memory behind them: large buffers, roomier pipes, a heap that
 * holds on to freed blocks, and a FILE over a plain descriptor. For the last, stdio calls back
 * into functions sharing one heap-made file_sink, which lives until the stream is closed.
 */
#include "stream.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "io.h"

bool buffer_stream(FILE *stream, size_t size, std::unique_ptr<char[]> &owner) {
    static char *standard_buffers[3]; // never freed: see stream.h
    const bool standard = stream == stdin || stream == stdout || stream == stderr;
    const int index = stream == stdin ? 0 : stream == stdout ? 1 : 2;
    // A later call for the same standard stream keeps its first buffer, whatever size is asked
    // for.
    if (standard && standard_buffers[index] != nullptr)
        return true;
    char *buffer = new (std::nothrow) char[size];
    if (buffer == nullptr)
        return false;
    if (standard)
        standard_buffers[index] = buffer;
    else
        owner.reset(buffer);
    return setvbuf(stream, buffer, _IOFBF, size) == 0;
}

void widen_pipe(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode))
        return;
    // Tries 1 MiB, 512, 256, then 128 KiB, and gives up before 64 KiB.
    for (size_t room = pipe_room; room > size_t{64} << 10; room /= 2)
        if (fcntl(fd, F_SETPIPE_SZ, (int)room) >= 0)
            return; // refused (EPERM) above the system's most for a user: try less
}

void keep_freed_memory() {
    // Setting these also turns off glibc's own adjusting of the mmap threshold.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

namespace {

struct file_sink {
    int fd;
    bool owned;
};

ssize_t sink_write(void *cookie, const char *data, size_t size) {
    const size_t done = write_all(static_cast<file_sink *>(cookie)->fd, data, size);
    // A short count tells stdio how far it got and marks the error.
    return done > 0 || size == 0 ? (ssize_t)done : -1;
}

int sink_seek(void *cookie, off64_t *offset, int whence) {
    const off64_t at = lseek64(static_cast<file_sink *>(cookie)->fd, *offset, whence);
    if (at < 0)
        return -1;
    *offset = at;
    return 0;
}

int sink_close(void *cookie) {
    const file_sink *sink = static_cast<file_sink *>(cookie);
    // A borrowed descriptor stays open; the sink is freed either way, even when close fails.
    const int status = sink->owned ? ::close(sink->fd) : 0;
    delete sink;
    return status;
}

} // namespace

FILE *open_file_stream(int fd, bool owned) {
    auto *sink = new (std::nothrow) file_sink{fd, owned};
    if (sink == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    FILE *stream = fopencookie(sink, "wb", {nullptr, sink_write, sink_seek, sink_close});
    // With no stream, sink_close will never run, so the sink is freed here.
    if (stream == nullptr)
        delete sink;
    return stream;
}
