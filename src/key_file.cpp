#include "key_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "handles.h"

static void wipe(std::vector<char> &bytes) {
    if (!bytes.empty())
        explicit_bzero(bytes.data(), bytes.size());
}

key_file_text::~key_file_text() {
    wipe(bytes_);
}

bool key_file_text::read(const char *path) {
    wipe(bytes_);
    Fd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd.valid())
        return false;
    // One byte more than the largest key tells a file too large.
    bytes_.assign(max_size + 1, '\0');
    size_t got = 0;
    while (got < bytes_.size()) {
        const ssize_t n = ::read(fd.get(), bytes_.data() + got, bytes_.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        got += (size_t)n;
    }
    if (got > max_size) {
        errno = EFBIG;
        return false;
    }
    bytes_.resize(got); // shrinks in place: the bytes beyond were never written
    return true;
}
