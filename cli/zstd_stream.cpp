#include "zstd_stream.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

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

static std::string read_failure(int err) {
    return std::string("read failed: ") + strerror(err);
}

// The decompressing side of a zstd_input. The pieces form a ring: the
// reader holds at most one (the one before `head_`), `ready_` follow it
// decoded, and the decoder fills the next free one without the lock, since
// no one else touches a piece that is neither ready nor held. The decoder's
// own state (the context, the compressed bytes, the frame flags) is touched
// by the thread alone while there is one, and by the reader alone when there
// is none. `done_` is set after the last piece is ready, with the failure
// (if any) that ended the stream, so the reader meets it after every byte
// decoded before it.
class zstd_input::decoder {
  public:
    decoder() = default;
    decoder(const decoder &) = delete;
    decoder &operator=(const decoder &) = delete;
    ~decoder();

    // Take the first `len` compressed bytes, already read from `fd`, and
    // make ready to decode. False when memory or the context is lacking.
    bool init(int fd, const unsigned char *first, size_t len);
    // Decode on a thread of its own from now on; false (decoding stays on
    // the reader's thread) when no thread can be had.
    bool start();
    // Give back the piece held and take the next: its bytes in *data and
    // their count, 0 at the end, -1 on failure (why in *why, errno in *err).
    ssize_t next(const unsigned char **data, std::string *why, int *err);

  private:
    enum class fill_result { more, end, failed, stopped };
    struct piece {
        std::unique_ptr<unsigned char[]> bytes;
        size_t len = 0;
    };
    static constexpr size_t ring = zstd_pieces_ahead + 1;

    void run();
    fill_result fill(piece &p);
    fill_result fail(int err, std::string why);
    ssize_t read_input();
    bool input_ready_now() const;
    bool wait_for_input();

    // The decoder's side.
    int fd_ = -1;
    bool pollable_ = false; // not a regular file: wait in poll(), where a stop wakes it
    int wake_fd_ = -1;      // an eventfd written to stop the thread
    ZSTD_DCtx *dctx_ = nullptr;
    std::unique_ptr<unsigned char[]> in_; // compressed bytes: [in_pos_, in_len_) not yet decoded
    size_t in_cap_ = 0, in_pos_ = 0, in_len_ = 0;
    bool fd_ended_ = false;      // the descriptor gave its end
    bool frame_open_ = true;     // the decoder stands inside a frame
    bool flush_pending_ = false; // the context may hold output it has not handed out
    std::string why_;            // the failure fill() met
    int err_ = 0;

    // Shared, under `lock_`.
    piece pieces_[ring];
    std::mutex lock_;
    std::condition_variable changed_;
    size_t head_ = 0;  // the next ready piece
    size_t ready_ = 0; // pieces decoded, not yet taken
    bool held_ = false;
    bool done_ = false; // no piece follows the ready ones
    bool stop_ = false;
    fill_result end_ = fill_result::end; // how the stream ended, once done_
    std::thread thread_;
};

zstd_input::decoder::~decoder() {
    if (thread_.joinable()) {
        {
            const std::lock_guard<std::mutex> hold(lock_);
            stop_ = true;
        }
        changed_.notify_all();
        const uint64_t one = 1;
        if (wake_fd_ >= 0 && ::write(wake_fd_, &one, sizeof one) < 0) {
            // The counter cannot overflow from one write: nothing to do.
        }
        thread_.join();
    }
    if (wake_fd_ >= 0)
        close(wake_fd_);
    ZSTD_freeDCtx(dctx_);
}

bool zstd_input::decoder::init(int fd, const unsigned char *first, size_t len) {
    fd_ = fd;
    struct stat st;
    pollable_ = fstat(fd, &st) != 0 || !S_ISREG(st.st_mode);
    dctx_ = ZSTD_createDCtx();
    in_cap_ = ZSTD_DStreamInSize();
    in_.reset(new (std::nothrow) unsigned char[in_cap_]);
    if (dctx_ == nullptr || !in_ ||
        ZSTD_isError(ZSTD_DCtx_setParameter(dctx_, ZSTD_d_windowLogMax, zstd_window_log_max)))
        return false;
    for (piece &p : pieces_) {
        p.bytes.reset(new (std::nothrow) unsigned char[zstd_piece_size]);
        if (!p.bytes)
            return false;
    }
    memcpy(in_.get(), first, len);
    in_len_ = len;
    return true;
}

bool zstd_input::decoder::start() {
    if (pollable_) {
        wake_fd_ = eventfd(0, EFD_CLOEXEC);
        if (wake_fd_ < 0)
            return false;
    }
    // The thread takes no signal: the command's handlers run where they
    // would without it.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error &) {
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return thread_.joinable();
}

void zstd_input::decoder::run() {
    for (;;) {
        size_t at;
        {
            std::unique_lock<std::mutex> hold(lock_);
            changed_.wait(hold, [this] { return stop_ || ready_ + held_ < ring; });
            if (stop_)
                return;
            at = (head_ + ready_) % ring;
        }
        const fill_result r = fill(pieces_[at]);
        {
            const std::lock_guard<std::mutex> hold(lock_);
            if (r == fill_result::stopped)
                return;
            if (pieces_[at].len > 0)
                ready_++;
            if (r != fill_result::more) {
                done_ = true;
                end_ = r;
            }
        }
        changed_.notify_all();
        if (r != fill_result::more)
            return;
    }
}

ssize_t zstd_input::decoder::next(const unsigned char **data, std::string *why, int *err) {
    std::unique_lock<std::mutex> hold(lock_);
    if (held_) {
        held_ = false;
        if (thread_.joinable())
            changed_.notify_all();
    }
    if (!thread_.joinable()) {
        // No thread: decode the next piece here.
        while (ready_ == 0 && !done_) {
            piece &p = pieces_[head_];
            const fill_result r = fill(p);
            if (p.len > 0)
                ready_ = 1;
            if (r != fill_result::more) {
                done_ = true;
                end_ = r;
            }
        }
    } else {
        changed_.wait(hold, [this] { return ready_ > 0 || done_; });
    }
    if (ready_ > 0) {
        const piece &p = pieces_[head_];
        head_ = (head_ + 1) % ring;
        ready_--;
        held_ = true;
        *data = p.bytes.get();
        return (ssize_t)p.len;
    }
    if (end_ == fill_result::end)
        return 0;
    *why = why_;
    *err = err_;
    return -1;
}

zstd_input::decoder::fill_result zstd_input::decoder::fail(int err, std::string why) {
    err_ = err;
    why_ = std::move(why);
    return fill_result::failed;
}

// Decode into `p` until it is full, the stream ends or fails, or (on a pipe)
// the input runs dry with something decoded. Its length is what was decoded
// before any failure.
zstd_input::decoder::fill_result zstd_input::decoder::fill(piece &p) {
    ZSTD_outBuffer out{p.bytes.get(), zstd_piece_size, 0};
    p.len = 0;
    for (;;) {
        if (in_pos_ < in_len_ || flush_pending_) {
            ZSTD_inBuffer in{in_.get(), in_len_, in_pos_};
            const size_t left = ZSTD_decompressStream(dctx_, &out, &in);
            in_pos_ = in.pos;
            if (ZSTD_isError(left))
                return fail(0, zstd_failure(left));
            p.len = out.pos;
            frame_open_ = left != 0;
            // Output may wait inside only when it filled the piece before
            // the frame was done: a call on no input between frames would
            // count as a frame begun.
            flush_pending_ = frame_open_ && out.pos == out.size;
            if (out.pos == out.size)
                return fill_result::more;
            continue;
        }
        if (fd_ended_)
            return frame_open_ ? fail(0, "truncated zstd stream: it ends inside a frame")
                               : fill_result::end;
        if (p.len > 0 && pollable_ && !input_ready_now())
            return fill_result::more;
        const ssize_t n = read_input();
        if (n == -2)
            return fill_result::stopped;
        if (n < 0)
            return fail(errno, read_failure(errno));
        fd_ended_ = n == 0;
        in_pos_ = 0;
        in_len_ = (size_t)n;
    }
}

bool zstd_input::decoder::input_ready_now() const {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, 0) != 0; // readable, at its end, or in error: read() tells
}

// Until the descriptor can be read, or a stop comes (false).
bool zstd_input::decoder::wait_for_input() {
    if (wake_fd_ < 0)
        return true;
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    for (;;) {
        const int n = poll(p, 2, -1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return true; // let read() block, or fail, as it would
        if (p[1].revents != 0)
            return false;
        return true;
    }
}

// The next compressed bytes into in_: their count, 0 at the end of the
// descriptor, -1 with errno set when reading failed, -2 on a stop.
ssize_t zstd_input::decoder::read_input() {
    for (;;) {
        if (pollable_ && !wait_for_input())
            return -2;
        const ssize_t n = ::read(fd_, in_.get(), in_cap_);
        if (n >= 0)
            return n;
        if (errno == EINTR)
            continue;
        // A descriptor another program left non-blocking: wait in poll().
        if (errno == EAGAIN && pollable_ && wake_fd_ >= 0)
            continue;
        return -1;
    }
}

zstd_input::zstd_input() = default;
zstd_input::~zstd_input() = default;

ssize_t zstd_input::fail_errno(int err) {
    errno_ = err;
    failure_ = read_failure(err);
    errno = err;
    return -1;
}

ssize_t zstd_input::fail(std::string why) {
    failure_ = std::move(why);
    errno = EIO;
    return -1;
}

ssize_t zstd_input::sticky_failure() {
    errno = errno_ != 0 ? errno_ : EIO;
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
    decoder_.reset(new (std::nothrow) decoder);
    if (!decoder_ || !decoder_->init(fd, peeked_, peeked_len_)) {
        decoder_.reset();
        fail("cannot decompress: out of memory");
        return false;
    }
    peeked_len_ = 0;
    decoder_->start(); // else on this thread
    return true;
}

ssize_t zstd_input::next_piece(const unsigned char **data) {
    if (!failure_.empty())
        return sticky_failure();
    if (piece_pos_ < piece_len_) {
        *data = piece_ + piece_pos_;
        const size_t n = piece_len_ - piece_pos_;
        piece_pos_ = piece_len_;
        return (ssize_t)n;
    }
    std::string why;
    int err = 0;
    const ssize_t n = decoder_->next(data, &why, &err);
    piece_ = nullptr;
    piece_pos_ = piece_len_ = 0;
    if (n < 0) {
        errno_ = err;
        return fail(std::move(why));
    }
    return n;
}

ssize_t zstd_input::read(void *buf, size_t size) {
    if (!failure_.empty())
        return sticky_failure();
    if (size == 0)
        return 0;
    if (compressed()) {
        if (piece_pos_ == piece_len_) {
            const unsigned char *p = nullptr;
            const ssize_t n = next_piece(&p);
            if (n <= 0)
                return n;
            piece_ = p;
            piece_pos_ = 0;
            piece_len_ = (size_t)n;
        }
        const size_t n = std::min(size, piece_len_ - piece_pos_);
        memcpy(buf, piece_ + piece_pos_, n);
        piece_pos_ += n;
        return (ssize_t)n;
    }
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

// A standard I/O view of a zstd_input --------------------------------------------

static ssize_t input_stream_read(void *cookie, char *buf, size_t size) {
    return static_cast<zstd_input *>(cookie)->read(buf, size);
}

FILE *zstd_input_stream(zstd_input *input) {
    const cookie_io_functions_t io{input_stream_read, nullptr, nullptr, nullptr};
    return fopencookie(input, "r", io);
}
