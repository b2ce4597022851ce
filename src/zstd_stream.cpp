#include "zstd_stream.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>
#define ZSTD_STATIC_LINKING_ONLY // the buffer-less decoding functions
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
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

static std::string window_refused() {
    return "zstd frame refused: it needs a window of more than " +
           std::to_string((1u << zstd_window_log_max) >> 20) + " MiB";
}

static std::string zstd_failure(size_t code) {
    switch (ZSTD_getErrorCode(code)) {
    case ZSTD_error_frameParameter_windowTooLarge:
        return window_refused();
    case ZSTD_error_memory_allocation:
        return "cannot decompress: out of memory";
    default:
        return std::string("damaged zstd stream: ") + ZSTD_getErrorName(code);
    }
}

static std::string read_failure(int err) {
    return std::string("read failed: ") + strerror(err);
}

// The decompressing side of a zstd_input. Blocks are decoded straight into
// one ring of bytes that is at once the frame's window and the pieces the
// reader takes, so no byte is copied between the two. The ring holds the
// window, two blocks (the tail left unused before wrapping, and the block
// being decoded) and zstd_pieces_ahead + 1 pieces: what was written a whole
// turn ago lies beyond the window. The decoder writes at `w_` and hands out
// [seg_, w_) as a piece once it is large enough (or before it waits); it
// never writes over a piece the reader has not given back. The reader holds
// at most one piece; the others wait in `ready_`, oldest first.
//
// The decoder's own state (the context, the compressed bytes, `w_`, `seg_`)
// is touched by the thread alone while there is one, and by the reader
// alone when there is none. `done_` is set after the last piece is ready,
// with the failure (if any) that ended the stream, so the reader meets it
// after every byte decoded before it.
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
    enum class step { more, end, failed, stopped };
    struct piece {
        const unsigned char *at;
        size_t len;
    };
    static constexpr size_t wildcopy_slack = 64; // decoding may write this far past a block

    void run();
    step decode_some();
    step next_frame();
    step skip_frame();
    step decode_block();
    step fail(int err, std::string why);
    step fail_zstd(size_t code) { return fail(0, zstd_failure(code)); }
    step truncated() { return fail(0, "truncated zstd stream: it ends inside a frame"); }
    // Compressed bytes: at least `n` of them at in_ + in_pos_ (false at the end
    // of the descriptor, or on a stop or a failure, in *result).
    bool have_input(size_t n, step *result);
    ssize_t read_input(unsigned char *to, size_t size);
    bool input_ready_now() const;
    bool wait_for_input();
    // The ring room for one block at w_, waiting for the reader to give back
    // pieces when it must; false on a stop (or, with no thread, when pieces
    // wait for the reader).
    bool room_for_block();
    bool ring_for_window(uint64_t window, uint64_t content_size, step *result);
    void publish();
    size_t free_at_w() const;

    // The decoder's side.
    int fd_ = -1;
    bool pollable_ = false; // not a regular file: wait in poll(), where a stop wakes it
    int wake_fd_ = -1;      // an eventfd written to stop the thread
    ZSTD_DCtx *dctx_ = nullptr;
    std::unique_ptr<unsigned char[]> in_; // compressed bytes: [in_pos_, in_len_) not yet decoded
    size_t in_cap_ = 0, in_pos_ = 0, in_len_ = 0;
    bool fd_ended_ = false;  // the descriptor gave its end
    bool in_frame_ = false;  // between a frame's header and its end
    size_t block_room_ = 0;  // what one block of this frame may need
    size_t w_ = 0, seg_ = 0; // where the next block goes; where the piece being made begins
    std::string why_;        // the failure met
    int err_ = 0;

    // Shared, under `lock_`.
    std::unique_ptr<unsigned char[]> ring_;
    size_t ring_size_ = 0;
    std::deque<piece> ready_;
    piece held_{nullptr, 0};
    std::mutex lock_;
    std::condition_variable changed_;
    bool done_ = false; // no piece follows the ready ones
    bool stop_ = false;
    step end_ = step::end; // how the stream ended, once done_
    // Whether decoding runs on thread_. Set before the thread starts and never
    // after, so that the thread reads it without racing the assignment of
    // thread_ itself.
    bool threaded_ = false;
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
    // Room for the largest block with its header, and for the reads around it.
    in_cap_ = 4 * ZSTD_DStreamInSize();
    in_.reset(new (std::nothrow) unsigned char[in_cap_]);
    if (dctx_ == nullptr || !in_)
        return false;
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
    threaded_ = true;
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error &) {
        threaded_ = false; // no thread ever read it
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return thread_.joinable();
}

void zstd_input::decoder::run() {
    for (;;) {
        const step r = decode_some();
        if (r == step::more)
            continue;
        const std::lock_guard<std::mutex> hold(lock_);
        if (r != step::stopped) {
            if (w_ > seg_)
                ready_.push_back({ring_.get() + seg_, w_ - seg_});
            done_ = true;
            end_ = r;
        }
        changed_.notify_all();
        return;
    }
}

ssize_t zstd_input::decoder::next(const unsigned char **data, std::string *why, int *err) {
    std::unique_lock<std::mutex> hold(lock_);
    if (held_.at != nullptr) {
        held_ = {nullptr, 0};
        if (threaded_)
            changed_.notify_all();
    }
    if (!threaded_) {
        // No thread: decode here until a piece is ready.
        hold.unlock();
        while (ready_.empty() && !done_) {
            const step r = decode_some();
            if (r != step::more) {
                if (w_ > seg_)
                    ready_.push_back({ring_.get() + seg_, w_ - seg_});
                seg_ = w_;
                done_ = true;
                end_ = r;
            }
        }
        hold.lock();
    } else {
        changed_.wait(hold, [this] { return !ready_.empty() || done_; });
    }
    if (!ready_.empty()) {
        held_ = ready_.front();
        ready_.pop_front();
        *data = held_.at;
        return (ssize_t)held_.len;
    }
    if (end_ == step::end)
        return 0;
    *why = why_;
    *err = err_;
    return -1;
}

zstd_input::decoder::step zstd_input::decoder::fail(int err, std::string why) {
    err_ = err;
    why_ = std::move(why);
    return step::failed;
}

// One step of decoding: a frame's beginning, or one of its parts (the
// header, a block, the checksum).
zstd_input::decoder::step zstd_input::decoder::decode_some() {
    if (!in_frame_)
        return next_frame();
    const size_t need = ZSTD_nextSrcSizeToDecompress(dctx_);
    if (need == 0) {
        in_frame_ = false;
        return step::more;
    }
    return decode_block();
}

// Between frames: the end of the stream, a skippable frame, or the header
// of the next frame, whose window sizes the ring.
zstd_input::decoder::step zstd_input::decoder::next_frame() {
    step r = step::more;
    if (!have_input(1, &r))
        return r == step::end ? step::end : r; // nothing follows the last frame
    if (!have_input(4, &r))
        return r == step::end ? truncated() : r;
    const unsigned char *at = in_.get() + in_pos_;
    if ((at[0] & 0xf0) == 0x50 && memcmp(at + 1, zstd_skippable_magic, 3) == 0)
        return skip_frame();
    if (memcmp(at, zstd_magic, sizeof zstd_magic) != 0)
        return fail(0, std::string("damaged zstd stream: ") +
                           ZSTD_getErrorString(ZSTD_error_prefix_unknown));
    if (!have_input(ZSTD_FRAMEHEADERSIZE_PREFIX(ZSTD_f_zstd1), &r))
        return r == step::end ? truncated() : r;
    at = in_.get() + in_pos_;
    const size_t header = ZSTD_frameHeaderSize(at, in_len_ - in_pos_);
    if (ZSTD_isError(header))
        return fail_zstd(header);
    if (!have_input(header, &r))
        return r == step::end ? truncated() : r;
    at = in_.get() + in_pos_;
    ZSTD_frameHeader fp;
    const size_t got = ZSTD_getFrameHeader(&fp, at, header);
    if (ZSTD_isError(got))
        return fail_zstd(got);
    if (fp.windowSize > (uint64_t{1} << zstd_window_log_max))
        return fail(0, window_refused());
    if (!ring_for_window(fp.windowSize, fp.frameContentSize, &r))
        return r;
    const size_t begun = ZSTD_decompressBegin(dctx_);
    if (ZSTD_isError(begun))
        return fail_zstd(begun);
    block_room_ = (size_t)std::min<uint64_t>(fp.blockSizeMax, ZSTD_BLOCKSIZE_MAX) + wildcopy_slack;
    in_frame_ = true;
    return step::more;
}

// A skippable frame: its magic, its size in four bytes, then bytes passed over.
zstd_input::decoder::step zstd_input::decoder::skip_frame() {
    step r = step::more;
    if (!have_input(8, &r))
        return r == step::end ? truncated() : r;
    const unsigned char *at = in_.get() + in_pos_;
    uint64_t left =
        (uint64_t)at[4] | (uint64_t)at[5] << 8 | (uint64_t)at[6] << 16 | (uint64_t)at[7] << 24;
    in_pos_ += 8;
    while (left > 0) {
        if (!have_input(1, &r))
            return r == step::end ? truncated() : r;
        const size_t n = (size_t)std::min<uint64_t>(left, in_len_ - in_pos_);
        in_pos_ += n;
        left -= n;
    }
    return step::more;
}

// One part of a frame, decoded into the ring at w_.
zstd_input::decoder::step zstd_input::decoder::decode_block() {
    const size_t need = ZSTD_nextSrcSizeToDecompress(dctx_);
    step r = step::more;
    if (!have_input(need, &r))
        return r == step::end ? truncated() : r;
    size_t room = 0;
    const ZSTD_nextInputType_e type = ZSTD_nextInputType(dctx_);
    if (type == ZSTDnit_block || type == ZSTDnit_lastBlock) {
        // With no thread, too little room means pieces wait for the
        // reader: it takes them, and the block is decoded on its next call.
        if (!room_for_block())
            return threaded_ ? step::stopped : step::more;
        room = block_room_;
    }
    const size_t made =
        ZSTD_decompressContinue(dctx_, ring_.get() + w_, room, in_.get() + in_pos_, need);
    if (ZSTD_isError(made))
        return fail_zstd(made);
    in_pos_ += need;
    w_ += made;
    if (w_ - seg_ >= zstd_piece_size)
        publish();
    return step::more;
}

// Hand [seg_, w_) to the reader.
void zstd_input::decoder::publish() {
    if (w_ == seg_)
        return;
    {
        const std::lock_guard<std::mutex> hold(lock_);
        ready_.push_back({ring_.get() + seg_, w_ - seg_});
    }
    seg_ = w_;
    changed_.notify_all();
}

// Bytes free from w_ on, up to the oldest piece the reader has not given
// back or the end of the ring. Under `lock_`.
size_t zstd_input::decoder::free_at_w() const {
    const unsigned char *oldest = held_.at != nullptr ? held_.at
                                  : ready_.empty()    ? nullptr
                                                      : ready_.front().at;
    const unsigned char *w = ring_.get() + w_;
    if (oldest == nullptr || oldest < w)
        return ring_size_ - w_;
    return (size_t)(oldest - w); // the pieces lie ahead, past a wrap (or fill the ring)
}

bool zstd_input::decoder::room_for_block() {
    if (ring_size_ - w_ < block_room_) {
        // Too little before the ring's end: the next piece begins at its start.
        publish();
        w_ = seg_ = 0;
    }
    std::unique_lock<std::mutex> hold(lock_);
    if (free_at_w() >= block_room_)
        return true;
    hold.unlock();
    publish(); // the reader gives pieces back only once it has them
    hold.lock();
    if (!threaded_)
        return free_at_w() >= block_room_; // with no thread, every piece was given back
    changed_.wait(hold, [this] { return stop_ || free_at_w() >= block_room_; });
    return !stop_;
}

// A ring for a frame of this window, once every piece of the last one is given
// back when it must grow. A new frame needs no byte of the last one.
bool zstd_input::decoder::ring_for_window(uint64_t window, uint64_t content_size, step *result) {
    const size_t need = ZSTD_decodingBufferSize_min(window, content_size) +
                        (zstd_pieces_ahead + 1) * zstd_piece_size;
    if (ring_ && ring_size_ >= need)
        return true;
    publish();
    std::unique_lock<std::mutex> hold(lock_);
    if (threaded_)
        changed_.wait(hold, [this] { return stop_ || (held_.at == nullptr && ready_.empty()); });
    if (stop_) {
        *result = step::stopped;
        return false;
    }
    if (held_.at != nullptr || !ready_.empty()) {
        // No thread: the reader takes the pieces made, and the ring is made
        // on its next call.
        *result = step::more;
        return false;
    }
    ring_.reset(new (std::nothrow) unsigned char[need]);
    ring_size_ = ring_ ? need : 0;
    w_ = seg_ = 0;
    if (!ring_) {
        *result = fail(0, "cannot decompress: out of memory");
        return false;
    }
    return true;
}

// At least `n` compressed bytes at in_ + in_pos_, reading when fewer are.
// On a pipe, what was decoded is handed out before the read waits.
bool zstd_input::decoder::have_input(size_t n, step *result) {
    while (in_len_ - in_pos_ < n) {
        if (fd_ended_) {
            *result = step::end;
            return false;
        }
        if (in_pos_ > 0) {
            memmove(in_.get(), in_.get() + in_pos_, in_len_ - in_pos_);
            in_len_ -= in_pos_;
            in_pos_ = 0;
        }
        if (pollable_ && w_ > seg_ && !input_ready_now())
            publish();
        const ssize_t got = read_input(in_.get() + in_len_, in_cap_ - in_len_);
        if (got == -2) {
            *result = step::stopped;
            return false;
        }
        if (got < 0) {
            *result = fail(errno, read_failure(errno));
            return false;
        }
        fd_ended_ = got == 0;
        in_len_ += (size_t)got;
    }
    return true;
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
        return p[1].revents == 0;
    }
}

// Compressed bytes into `to`: their count, 0 at the end of the descriptor,
// -1 with errno set when reading failed, -2 on a stop.
ssize_t zstd_input::decoder::read_input(unsigned char *to, size_t size) {
    for (;;) {
        if (pollable_ && !wait_for_input())
            return -2;
        const ssize_t n = ::read(fd_, to, size);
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

bool zstd_input::open(int fd, bool ahead) {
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
    if (ahead)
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
