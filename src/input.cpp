#include "input.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>

// Heads are small and come one after another: one buffer refill serves many
// of them. Contents larger than the buffer bypass it.
static constexpr size_t input_buffer_size = size_t{256} << 10;

// Where an empty span lies while no piece is held.
static const unsigned char no_bytes[1] = {};

archive_input::archive_input(Fd fd, const struct stat &st)
    : fd_(std::move(fd)), refill_(input_buffer_size), data_(no_bytes) {
    if (!zstd_.open(fd_.get()))
        err_ = zstd_.error() != 0 ? zstd_.error() : EIO;
    if (!zstd_.compressed() && S_ISREG(st.st_mode)) {
        const off_t at = lseek(fd_.get(), 0, SEEK_CUR);
        seekable_ = at >= 0;
        offset_ = at >= 0 ? (uint64_t)at : 0;
        size_ = st.st_size > 0 ? (uint64_t)st.st_size : 0;
    }
    // A compressed stream is read from the decoder's pieces in place.
    if (!zstd_.compressed()) {
        buffer_.reset(new unsigned char[input_buffer_size]);
        data_ = buffer_.get();
    }
}

// An interrupted read is retried inside zstd_input: -1 is a failure.
size_t archive_input::read_fd(void *buf, size_t len) {
    const ssize_t n = zstd_.read(buf, len);
    if (n > 0) {
        offset_ += (uint64_t)n;
        return (size_t)n;
    }
    if (n == 0)
        ended_ = true;
    else
        err_ = zstd_.error() != 0 ? zstd_.error() : EIO;
    return 0;
}

std::string archive_input::failure() const {
    if (!zstd_.failure().empty())
        return zstd_.failure();
    return std::string("read failed: ") + strerror(err_);
}

// The decoder's next piece as the buffer: its count, 0 at the end or on
// failure (as read_fd()).
size_t archive_input::next_piece() {
    const unsigned char *piece = nullptr;
    const ssize_t n = zstd_.next_piece(&piece);
    if (n > 0) {
        data_ = piece;
        offset_ += (uint64_t)n;
        return (size_t)n;
    }
    data_ = no_bytes;
    if (n == 0)
        ended_ = true;
    else
        err_ = zstd_.error() != 0 ? zstd_.error() : EIO;
    return 0;
}

// After a seek the bytes ahead are likely few before the next seek: the
// refill starts small and doubles while reading goes on without seeking, so
// skipping large files does not copy a whole buffer for each.
static constexpr size_t refill_after_seek = size_t{16} << 10;

bool archive_input::fill() {
    if (ended_ || failed())
        return false;
    if (marking_) {
        spill(data_ + mark_, end_ - mark_);
        mark_ = 0;
    }
    begin_ = 0;
    if (zstd_.compressed()) {
        end_ = next_piece();
        return end_ > 0;
    }
    end_ = read_fd(buffer_.get(), refill_);
    refill_ = std::min(refill_ * 2, input_buffer_size);
    return end_ > 0;
}

size_t archive_input::read(void *buf, size_t len) {
    auto *out = static_cast<unsigned char *>(buf);
    size_t done = 0;
    while (done < len) {
        if (begin_ == end_) {
            // Large requests go straight to the caller's memory.
            if (len - done >= input_buffer_size && !zstd_.compressed()) {
                const size_t n = ended_ || failed() ? 0 : read_fd(out + done, len - done);
                if (n == 0)
                    break;
                if (marking_) {
                    spill(data_ + mark_, end_ - mark_);
                    spill(out + done, n);
                    mark_ = begin_;
                }
                done += n;
                continue;
            }
            if (!fill())
                break;
        }
        const size_t n = std::min(len - done, end_ - begin_);
        memcpy(out + done, data_ + begin_, n);
        begin_ += n;
        done += n;
    }
    return done;
}

// Move the descriptor `n` bytes on, which the buffer does not hold. A claim
// past the end of the file is no seek at all: the file is cut short.
bool archive_input::seek_over(uint64_t n) {
    // The size is learned again only when the claim goes past what it was.
    if (offset_ > size_ || n > size_ - offset_) {
        struct stat st;
        if (fstat(fd_.get(), &st) != 0) {
            err_ = errno;
            return false;
        }
        size_ = st.st_size > 0 ? (uint64_t)st.st_size : 0;
    }
    const uint64_t size = size_;
    if (offset_ > size || n > size - offset_) {
        if (lseek(fd_.get(), 0, SEEK_END) >= 0)
            offset_ = size;
        ended_ = true;
        return false;
    }
    if (lseek(fd_.get(), (off_t)n, SEEK_CUR) < 0) {
        err_ = errno;
        return false;
    }
    offset_ += n;
    refill_ = refill_after_seek;
    return true;
}

bool archive_input::skip(uint64_t n) {
    marking_ = false;
    const size_t buffered = end_ - begin_;
    if (n <= buffered) {
        begin_ += (size_t)n;
        return true;
    }
    n -= buffered;
    begin_ = end_ = 0;
    if (ended_ || failed())
        return false;
    if (seekable_)
        return seek_over(n);
    while (n > 0) {
        if (!fill())
            return false;
        const size_t step = (size_t)std::min<uint64_t>(n, end_);
        begin_ = step;
        n -= step;
    }
    return true;
}

bool archive_input::at_end() {
    return begin_ == end_ && !fill();
}

void archive_input::spill(const unsigned char *from, size_t n) {
    if (gather_failed_ || n == 0)
        return;
    try {
        spill_.insert(spill_.end(), from, from + n);
    } catch (const std::bad_alloc &) {
        gather_failed_ = true;
    }
}

void archive_input::mark() {
    marking_ = true;
    gather_failed_ = false;
    mark_ = begin_;
    spill_.clear();
}

// Almost always the span lies whole in the buffer: heads are small and one
// refill holds thousands of them.
const unsigned char *archive_input::since_mark(size_t *len) {
    if (!marking_)
        return nullptr;
    marking_ = false;
    if (spill_.empty() && !gather_failed_) {
        *len = begin_ - mark_;
        return data_ + mark_;
    }
    spill(data_ + mark_, begin_ - mark_);
    if (gather_failed_)
        return nullptr;
    *len = spill_.size();
    return spill_.data();
}
