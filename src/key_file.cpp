#include "key_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "handles.h"
#include "io.h"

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
    const ssize_t n = read_full(fd.get(), bytes_.data(), bytes_.size());
    if (n < 0)
        return false;
    const size_t got = (size_t)n;
    if (got > max_size) {
        errno = EFBIG;
        return false;
    }
    bytes_.resize(got); // shrinks in place: the bytes beyond were never written
    return true;
}
