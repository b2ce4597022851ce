#include "io.h"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>

#include "format.h"
#include "stream.h"

ssize_t read_full(int fd, void *buf, size_t len) {
    auto *bytes = static_cast<uint8_t *>(buf);
    size_t got = 0;
    while (got < len) {
        const ssize_t n = retry_eintr([&] { return ::read(fd, bytes + got, len - got); });
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        got += (size_t)n;
    }
    return (ssize_t)got;
}

ssize_t pread_full(int fd, void *buf, size_t len, uint64_t at) {
    auto *bytes = static_cast<uint8_t *>(buf);
    size_t got = 0;
    while (got < len) {
        const ssize_t n =
            retry_eintr([&] { return pread(fd, bytes + got, len - got, (off_t)(at + got)); });
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        got += (size_t)n;
    }
    return (ssize_t)got;
}

bool write_all_at(int fd, const void *data, size_t len, uint64_t at) {
    const auto *bytes = static_cast<const uint8_t *>(data);
    size_t done = 0;
    while (done < len) {
        const size_t piece = std::min(len - done, file_write_size);
        const ssize_t n =
            retry_eintr([&] { return pwrite(fd, bytes + done, piece, (off_t)(at + done)); });
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        done += (size_t)n;
    }
    return true;
}

size_t write_all(int fd, const void *data, size_t len) {
    const auto *bytes = static_cast<const uint8_t *>(data);
    size_t done = 0;
    while (done < len) {
        const size_t piece = std::min(len - done, file_write_size);
        const ssize_t n = retry_eintr([&] { return ::write(fd, bytes + done, piece); });
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            break;
        }
        done += (size_t)n;
    }
    return done;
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
