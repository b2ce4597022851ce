#include "io.h"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>

#include "format.h"
#include "stream.h"

namespace {

// Up to `len` bytes through `step(got)`, a read of the bytes from `got` on,
// until they are in or a read gives none: their count, or -1 with errno.
template <class Step> ssize_t gather(size_t len, Step &&step) {
    size_t got = 0;
    while (got < len) {
        const ssize_t n = retry_eintr([&] { return step(got); });
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        got += (size_t)n;
    }
    return (ssize_t)got;
}

// `len` bytes through `step(done, piece)`, a write of `piece` bytes from
// `done` on, at most file_write_size a call: the count written, fewer than
// `len` with errno (EIO for a write that took nothing).
template <class Step> size_t put_all(size_t len, Step &&step) {
    size_t done = 0;
    while (done < len) {
        const size_t piece = std::min(len - done, file_write_size);
        const ssize_t n = retry_eintr([&] { return step(done, piece); });
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            break;
        }
        done += (size_t)n;
    }
    return done;
}

} // namespace

ssize_t read_full(int fd, void *buf, size_t len) {
    auto *bytes = static_cast<uint8_t *>(buf);
    return gather(len, [&](size_t got) { return ::read(fd, bytes + got, len - got); });
}

ssize_t pread_full(int fd, void *buf, size_t len, uint64_t at) {
    auto *bytes = static_cast<uint8_t *>(buf);
    return gather(len,
                  [&](size_t got) { return pread(fd, bytes + got, len - got, (off_t)(at + got)); });
}

bool write_all_at(int fd, const void *data, size_t len, uint64_t at) {
    const auto *bytes = static_cast<const uint8_t *>(data);
    return put_all(len, [&](size_t done, size_t piece) {
               return pwrite(fd, bytes + done, piece, (off_t)(at + done));
           }) == len;
}

size_t write_all(int fd, const void *data, size_t len) {
    const auto *bytes = static_cast<const uint8_t *>(data);
    return put_all(len,
                   [&](size_t done, size_t piece) { return ::write(fd, bytes + done, piece); });
}

bool random_bytes(void *out, size_t len) {
    auto *bytes = static_cast<uint8_t *>(out);
    size_t got = 0;
    while (got < len) {
        const ssize_t n = retry_eintr([&] { return getrandom(bytes + got, len - got, 0); });
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        got += (size_t)n;
    }
    return true;
}

int skorva_open_regular(int dirfd, const char *entry, const struct stat *expected, int *fd,
                        struct stat *st) {
    *fd = openat(dirfd, entry, contents_open);
    if (*fd < 0) {
        // A link (ELOOP), a socket (ENXIO) or a file where a directory was
        // (ENOTDIR) stands at the name.
        return errno == ELOOP || errno == ENXIO || errno == ENOTDIR ? 1 : 2;
    }
    if (fstat(*fd, st) != 0) {
        const int err = errno;
        close(*fd);
        *fd = -1;
        errno = err;
        return 2;
    }
    if (!S_ISREG(st->st_mode) || (expected != nullptr && !same_object(*st, *expected))) {
        close(*fd);
        *fd = -1;
        return 1;
    }
    return 0;
}
