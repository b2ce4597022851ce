#include "zstd_stream.h"

#include <unistd.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

bool zstd_stream_begins(const unsigned char *head, size_t len) {
    if (len < sizeof zstd_magic)
        return false;
    if (memcmp(head, zstd_magic, sizeof zstd_magic) == 0)
        return true;
    return (head[0] & 0xf0) == 0x50 &&
           memcmp(head + 1, zstd_skippable_magic, sizeof zstd_skippable_magic) == 0;
}

bool zstd_archive_name(std::string_view archive) {
    return archive.ends_with(".zst");
}

// Compressing ----------------------------------------------------------------

namespace {

// The cookie of a compressing stream. `err` is sticky: the first failure
// stays, and nothing more is written after it.
struct compressor {
    FILE *sink = nullptr;
    ZSTD_CCtx *cctx = nullptr;
    std::unique_ptr<unsigned char[]> out;
    size_t out_cap = 0;
    int err = 0;

    compressor() = default;
    compressor(const compressor &) = delete;
    compressor &operator=(const compressor &) = delete;
    ~compressor() { ZSTD_freeCCtx(cctx); }
};

int errno_of_zstd(size_t code) {
    return ZSTD_getErrorCode(code) == ZSTD_error_memory_allocation ? ENOMEM : EIO;
}

// Feed `in` to the compressor with `mode` and write what it makes to the
// sink: until `in` is taken (continue) or the frame is out whole (end).
// 0, or the errno value of the failure.
int compress_into_sink(compressor &c, ZSTD_inBuffer &in, ZSTD_EndDirective mode) {
    for (;;) {
        ZSTD_outBuffer out{c.out.get(), c.out_cap, 0};
        const size_t left = ZSTD_compressStream2(c.cctx, &out, &in, mode);
        if (ZSTD_isError(left))
            return errno_of_zstd(left);
        if (out.pos > 0 && fwrite(out.dst, 1, out.pos, c.sink) != out.pos)
            return errno != 0 ? errno : EIO;
        if (mode == ZSTD_e_continue ? in.pos == in.size : left == 0)
            return 0;
    }
}

ssize_t compressor_write(void *cookie, const char *buf, size_t size) {
    auto *c = static_cast<compressor *>(cookie);
    if (c->err == 0) {
        ZSTD_inBuffer in{buf, size, 0};
        c->err = compress_into_sink(*c, in, ZSTD_e_continue);
    }
    if (c->err != 0) {
        errno = c->err;
        return 0; // less than `size`: the stream's error indicator is set
    }
    return (ssize_t)size;
}

// Called by fclose() after it has written the stream's buffer, whether that
// worked or not: the frame ends only when everything before it was written.
int compressor_close(void *cookie) {
    std::unique_ptr<compressor> c(static_cast<compressor *>(cookie));
    int err = c->err;
    if (err == 0) {
        ZSTD_inBuffer none{nullptr, 0, 0};
        err = compress_into_sink(*c, none, ZSTD_e_end);
    }
    errno = 0;
    if (fflush(c->sink) != 0 && err == 0)
        err = errno != 0 ? errno : EIO;
    if (c->sink != stdout && fclose(c->sink) != 0 && err == 0)
        err = errno != 0 ? errno : EIO;
    if (err != 0) {
        errno = err;
        return -1;
    }
    return 0;
}

bool set_parameter(ZSTD_CCtx *cctx, ZSTD_cParameter parameter, int value) {
    return !ZSTD_isError(ZSTD_CCtx_setParameter(cctx, parameter, value));
}

} // namespace

FILE *zstd_compressing_stream(FILE *sink, int level, unsigned workers) {
    if (level < zstd_min_level || level > zstd_max_level) {
        errno = EINVAL;
        return nullptr;
    }
    std::unique_ptr<compressor> c(new (std::nothrow) compressor);
    if (c)
        c->cctx = ZSTD_createCCtx();
    if (!c || c->cctx == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    c->sink = sink;
    c->out_cap = ZSTD_CStreamOutSize();
    c->out.reset(new (std::nothrow) unsigned char[c->out_cap]);
    if (!c->out) {
        errno = ENOMEM;
        return nullptr;
    }
    if (!set_parameter(c->cctx, ZSTD_c_compressionLevel, level) ||
        !set_parameter(c->cctx, ZSTD_c_checksumFlag, 1)) {
        errno = EINVAL;
        return nullptr;
    }
    // A libzstd without threads refuses any worker: it compresses on the
    // caller's thread instead, which gives the same bytes.
    const ZSTD_bounds bounds = ZSTD_cParam_getBounds(ZSTD_c_nbWorkers);
    if (workers > 0 && !ZSTD_isError(bounds.error)) {
        const int n = (int)std::min<unsigned>(workers, (unsigned)std::max(bounds.upperBound, 0));
        set_parameter(c->cctx, ZSTD_c_nbWorkers, n);
    }
    const cookie_io_functions_t io{nullptr, compressor_write, nullptr, compressor_close};
    FILE *stream = fopencookie(c.get(), "w", io);
    if (stream == nullptr)
        return nullptr;
    c.release(); // the stream's close frees it
    return stream;
}

// Decompressing ---------------------------------------------------------------

zstd_input::~zstd_input() {
    ZSTD_freeDCtx(dctx_);
}

ssize_t zstd_input::fail_errno(int err) {
    errno_ = err;
    failure_ = std::string("read failed: ") + strerror(err);
    errno = err;
    return -1;
}

ssize_t zstd_input::fail(std::string why) {
    failure_ = std::move(why);
    errno = EIO;
    return -1;
}

ssize_t zstd_input::read_fd(void *buf, size_t size) {
    for (;;) {
        const ssize_t n = ::read(fd_, buf, size);
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

// The first bytes, without moving a seekable descriptor: the count read, or
// -1 with errno set. `in_place` tells whether they were read in place.
static ssize_t peek(int fd, unsigned char *buf, size_t size, bool *in_place) {
    const off_t at = lseek(fd, 0, SEEK_CUR);
    *in_place = at >= 0;
    size_t got = 0;
    while (got < size) {
        const ssize_t n = *in_place ? pread(fd, buf + got, size - got, at + (off_t)got)
                                    : ::read(fd, buf + got, size - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && *in_place && got == 0 && errno == ESPIPE) {
            *in_place = false; // a descriptor that seeks but cannot pread
            continue;
        }
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        got += (size_t)n;
    }
    return (ssize_t)got;
}

bool zstd_input::open(int fd) {
    fd_ = fd;
    bool in_place = false;
    const ssize_t got = peek(fd, peeked_, sizeof peeked_, &in_place);
    if (got < 0) {
        fail_errno(errno);
        return false;
    }
    fd_ended_ = !in_place && (size_t)got < sizeof peeked_;
    peeked_len_ = in_place ? 0 : (size_t)got;
    if (!zstd_stream_begins(peeked_, (size_t)got))
        return true;

    // A zstd stream. Bytes already taken from the descriptor are decoded first.
    dctx_ = ZSTD_createDCtx();
    in_cap_ = ZSTD_DStreamInSize();
    in_.reset(new (std::nothrow) unsigned char[in_cap_]);
    if (dctx_ == nullptr || !in_ ||
        ZSTD_isError(ZSTD_DCtx_setParameter(dctx_, ZSTD_d_windowLogMax, zstd_window_log_max))) {
        fail("cannot decompress: out of memory");
        return false;
    }
    memcpy(in_.get(), peeked_, peeked_len_);
    in_len_ = peeked_len_;
    peeked_len_ = 0;
    frame_open_ = true;
    return true;
}

ssize_t zstd_input::read(void *buf, size_t size) {
    if (!failure_.empty()) {
        errno = errno_ != 0 ? errno_ : EIO;
        return -1;
    }
    if (size == 0)
        return 0;
    if (compressed())
        return read_compressed(buf, size);
    if (peeked_pos_ < peeked_len_) {
        const size_t n = std::min(size, peeked_len_ - peeked_pos_);
        memcpy(buf, peeked_ + peeked_pos_, n);
        peeked_pos_ += n;
        return (ssize_t)n;
    }
    if (fd_ended_)
        return 0;
    const ssize_t n = read_fd(buf, size);
    return n < 0 ? fail_errno(errno) : n;
}

static std::string zstd_failure(size_t code) {
    switch (ZSTD_getErrorCode(code)) {
    case ZSTD_error_frameParameter_windowTooLarge:
        return "zstd frame refused: it needs a window of more than " +
               std::to_string((1u << zstd_window_log_max) >> 20) + " MiB";
    case ZSTD_error_memory_allocation:
        return "cannot decompress: out of memory";
    default:
        return std::string("damaged zstd stream: ") + ZSTD_getErrorName(code);
    }
}

ssize_t zstd_input::read_compressed(void *buf, size_t size) {
    ZSTD_outBuffer out{buf, size, 0};
    for (;;) {
        if (in_pos_ < in_len_ || flush_pending_) {
            ZSTD_inBuffer in{in_.get(), in_len_, in_pos_};
            const size_t left = ZSTD_decompressStream(dctx_, &out, &in);
            in_pos_ = in.pos;
            if (ZSTD_isError(left))
                return fail(zstd_failure(left));
            frame_open_ = left != 0;
            // Output may wait inside only when it filled `buf` before the
            // frame was done: a call on no input between frames would count
            // as a frame begun.
            flush_pending_ = frame_open_ && out.pos == out.size;
            if (out.pos > 0)
                return (ssize_t)out.pos;
            continue;
        }
        if (fd_ended_)
            return frame_open_ ? fail("truncated zstd stream: it ends inside a frame") : 0;
        const ssize_t n = read_fd(in_.get(), in_cap_);
        if (n < 0)
            return fail_errno(errno);
        fd_ended_ = n == 0;
        in_pos_ = 0;
        in_len_ = (size_t)n;
    }
}

// A standard I/O view of a zstd_input --------------------------------------------

static ssize_t input_stream_read(void *cookie, char *buf, size_t size) {
    return static_cast<zstd_input *>(cookie)->read(buf, size);
}

FILE *zstd_input_stream(zstd_input *input) {
    const cookie_io_functions_t io{input_stream_read, nullptr, nullptr, nullptr};
    return fopencookie(input, "r", io);
}
