#include "zstd_stream.h"

#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>
#define ZSTD_STATIC_LINKING_ONLY // the buffer-less decoding functions
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "io.h"
#include "threads.h"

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

void zstd_put_index(unsigned char *to, uint32_t compressed, uint32_t content) {
    memcpy(to, zstd_index_magic, sizeof zstd_index_magic);
    const uint32_t fields[] = {zstd_index_size - 8, 0, compressed, content};
    for (size_t i = 0; i < 4; i++) {
        if (i == 1) {
            memcpy(to + 8, zstd_index_tag, sizeof zstd_index_tag);
            continue;
        }
        for (size_t b = 0; b < 4; b++)
            to[4 * (i + 1) + b] = (unsigned char)(fields[i] >> (8 * b));
    }
}

namespace {

using buffer = std::unique_ptr<unsigned char[]>;

// One frame's worth of the stream: its input until it is compressed, then
// the frame. The input goes back to the compressor as soon as the frame is
// made, so a frame waiting for the ones before it holds only its output.
struct frame_job {
    buffer in, out;
    size_t in_len = 0, out_len = 0;
    int err = 0;       // of compressing it
    bool done = false; // under the compressor's lock when workers run
};

int errno_of_zstd(size_t code) {
    return ZSTD_getErrorCode(code) == ZSTD_error_memory_allocation ? ENOMEM : EIO;
}

bool set_parameter(ZSTD_CCtx *cctx, ZSTD_cParameter parameter, int value) {
    return !ZSTD_isError(ZSTD_CCtx_setParameter(cctx, parameter, value));
}

// A context at `level` with the content checksum on; null without memory.
ZSTD_CCtx *frame_context(int level) {
    ZSTD_CCtx *cctx = ZSTD_createCCtx();
    if (cctx != nullptr && (!set_parameter(cctx, ZSTD_c_compressionLevel, level) ||
                            !set_parameter(cctx, ZSTD_c_checksumFlag, 1))) {
        ZSTD_freeCCtx(cctx);
        return nullptr;
    }
    return cctx;
}

// Compress the job's input into one whole frame. Its size is known, so
// libzstd sizes the window and tables to it, and the frame tells it.
void compress_job(ZSTD_CCtx *cctx, frame_job &job, size_t out_cap) {
    if (cctx == nullptr) {
        job.err = ENOMEM;
        return;
    }
    const size_t n = ZSTD_compress2(cctx, job.out.get(), out_cap, job.in.get(), job.in_len);
    if (ZSTD_isError(n))
        job.err = errno_of_zstd(n);
    else
        job.out_len = n;
}

// The cookie of a compressing stream. The stream is cut into frames of
// zstd_frame_size input bytes; each is compressed whole, by a worker or on
// the caller's thread, and written out in turn with its index before it.
// Frames are independent, so the bytes are the same for any number of
// workers. `err` is sticky: the first failure stays, and nothing more is
// written after it.
//
// Memory: inputs are the frames being compressed, one waiting for the next
// free worker and the one being filled (workers + 2); outputs are the frames
// handed on and not yet written, at most two a worker, and the one filled.
class compressor {
  public:
    compressor(FILE *sink, int level) : sink_(sink), level_(level) {}
    compressor(const compressor &) = delete;
    compressor &operator=(const compressor &) = delete;
    ~compressor();

    // Start up to `workers` threads (none: frames are compressed on the
    // caller's thread). False without memory.
    bool start(unsigned workers);
    // Take `size` bytes of the stream. 0, or the errno value of the failure.
    int write(const unsigned char *buf, size_t size);
    // The last frame out, then `sink` flushed and closed (standard output is
    // left open). 0, or the errno value of the first failure.
    int finish();

  private:
    frame_job *take_job();
    buffer take_input();
    void submit();
    void write_out(std::unique_ptr<frame_job> job);
    void drain(size_t keep);
    void work();

    FILE *sink_;
    int level_;
    const size_t out_cap_ = ZSTD_compressBound(zstd_frame_size);
    ZSTD_CCtx *cctx_ = nullptr; // the caller's own, without workers
    std::unique_ptr<frame_job> filling_;
    std::vector<std::unique_ptr<frame_job>> spare_; // written out, their outputs kept
    std::deque<std::unique_ptr<frame_job>> order_;  // handed to workers, in stream order
    size_t inputs_made_ = 0, inputs_most_ = 1;
    size_t frames_written_ = 0;
    int err_ = 0;

    std::vector<std::thread> threads_;
    std::mutex lock_;
    std::condition_variable work_, done_;
    std::deque<frame_job *> todo_;     // under lock_
    std::vector<buffer> spare_inputs_; // under lock_
    bool stop_ = false;                // under lock_
};

compressor::~compressor() {
    {
        const std::lock_guard<std::mutex> hold(lock_);
        stop_ = true;
    }
    work_.notify_all();
    for (std::thread &t : threads_)
        t.join();
    ZSTD_freeCCtx(cctx_);
}

bool compressor::start(unsigned workers) {
    // Fewer workers make the same bytes.
    start_threads(threads_, workers, no_signals(), [this](size_t) { work(); });
    if (threads_.empty())
        cctx_ = frame_context(level_);
    else
        inputs_most_ = threads_.size() + 2;
    return !threads_.empty() || cctx_ != nullptr;
}

void compressor::work() {
    // A frame takes milliseconds: the threads that feed the stream, which
    // wake for microseconds at a time, go ahead of it when they wake.
    request_time_slice(zstd_compress_slice);
    ZSTD_CCtx *cctx = frame_context(level_);
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        work_.wait(hold, [this] { return stop_ || !todo_.empty(); });
        if (stop_)
            break;
        frame_job *job = todo_.front();
        todo_.pop_front();
        hold.unlock();
        compress_job(cctx, *job, out_cap_);
        hold.lock();
        spare_inputs_.push_back(std::move(job->in));
        job->done = true;
        done_.notify_all();
    }
    hold.unlock();
    ZSTD_freeCCtx(cctx);
}

// An input for the next frame: one given back, a new one while fewer than
// inputs_most_ were made, or else the first a worker gives back. Null without
// memory.
buffer compressor::take_input() {
    std::unique_lock<std::mutex> hold(lock_);
    if (spare_inputs_.empty() && inputs_made_ == inputs_most_)
        done_.wait(hold, [this] { return !spare_inputs_.empty(); });
    if (!spare_inputs_.empty()) {
        buffer in = std::move(spare_inputs_.back());
        spare_inputs_.pop_back();
        return in;
    }
    hold.unlock();
    buffer in(new (std::nothrow) unsigned char[zstd_frame_size]);
    if (in)
        inputs_made_++;
    return in;
}

frame_job *compressor::take_job() {
    if (!spare_.empty()) {
        filling_ = std::move(spare_.back());
        spare_.pop_back();
    } else {
        filling_.reset(new (std::nothrow) frame_job);
        if (filling_)
            filling_->out.reset(new (std::nothrow) unsigned char[out_cap_]);
    }
    if (filling_ && filling_->out)
        filling_->in = take_input();
    if (!filling_ || !filling_->out || !filling_->in) {
        filling_.reset();
        return nullptr;
    }
    filling_->in_len = filling_->out_len = 0;
    filling_->err = 0;
    filling_->done = false;
    return filling_.get();
}

int compressor::write(const unsigned char *buf, size_t size) {
    while (size > 0 && err_ == 0) {
        if (!filling_ && take_job() == nullptr) {
            err_ = ENOMEM;
            break;
        }
        frame_job &job = *filling_;
        const size_t n = std::min(size, zstd_frame_size - job.in_len);
        memcpy(job.in.get() + job.in_len, buf, n);
        job.in_len += n;
        buf += n;
        size -= n;
        if (job.in_len == zstd_frame_size)
            submit();
    }
    return err_;
}

// Hand the frame being filled on, and write out what is done. Up to two
// frames a worker are in flight beside the one filled next, so that the
// workers never wait on the one writer while it waits on the oldest frame.
void compressor::submit() {
    std::unique_ptr<frame_job> job = std::move(filling_);
    if (threads_.empty()) {
        compress_job(cctx_, *job, out_cap_);
        spare_inputs_.push_back(std::move(job->in));
        write_out(std::move(job));
        return;
    }
    {
        const std::lock_guard<std::mutex> hold(lock_);
        todo_.push_back(job.get());
    }
    work_.notify_one();
    order_.push_back(std::move(job));
    drain(2 * threads_.size());
}

// Write out frames in order until at most `keep` are in flight, and then
// those already done.
void compressor::drain(size_t keep) {
    while (!order_.empty()) {
        {
            std::unique_lock<std::mutex> hold(lock_);
            if (order_.size() > keep)
                done_.wait(hold, [this] { return order_.front()->done; });
            else if (!order_.front()->done)
                return;
        }
        std::unique_ptr<frame_job> job = std::move(order_.front());
        order_.pop_front();
        write_out(std::move(job));
    }
}

void compressor::write_out(std::unique_ptr<frame_job> job) {
    if (err_ == 0 && job->err != 0)
        err_ = job->err;
    if (err_ == 0) {
        unsigned char index[zstd_index_size];
        zstd_put_index(index, (uint32_t)job->out_len, (uint32_t)job->in_len);
        errno = 0;
        if (fwrite(index, 1, sizeof index, sink_) != sizeof index ||
            fwrite(job->out.get(), 1, job->out_len, sink_) != job->out_len)
            err_ = errno != 0 ? errno : EIO;
        frames_written_++;
    }
    spare_.push_back(std::move(job));
}

int compressor::finish() {
    if (err_ == 0 && filling_ && filling_->in_len > 0)
        submit();
    drain(0);
    if (err_ == 0 && frames_written_ == 0) {
        // An empty stream is still one frame, which every decoder reads.
        ZSTD_CCtx *cctx = frame_context(level_);
        unsigned char empty[ZSTD_COMPRESSBOUND(0) + 32];
        const size_t n = cctx != nullptr ? ZSTD_compress2(cctx, empty, sizeof empty, "", 0) : 0;
        ZSTD_freeCCtx(cctx);
        if (cctx == nullptr || ZSTD_isError(n))
            err_ = cctx == nullptr ? ENOMEM : errno_of_zstd(n);
        else if (fwrite(empty, 1, n, sink_) != n)
            err_ = errno != 0 ? errno : EIO;
    }
    errno = 0;
    if (fflush(sink_) != 0 && err_ == 0)
        err_ = errno != 0 ? errno : EIO;
    if (sink_ != stdout && fclose(sink_) != 0 && err_ == 0)
        err_ = errno != 0 ? errno : EIO;
    return err_;
}

ssize_t compressor_write(void *cookie, const char *buf, size_t size) {
    auto *c = static_cast<compressor *>(cookie);
    const int err = c->write(reinterpret_cast<const unsigned char *>(buf), size);
    if (err != 0) {
        errno = err;
        return 0; // less than `size`: the stream's error indicator is set
    }
    return (ssize_t)size;
}

// Called by fclose() after it has written the stream's buffer, whether that
// worked or not: the last frame ends only when everything before it was
// written.
int compressor_close(void *cookie) {
    std::unique_ptr<compressor> c(static_cast<compressor *>(cookie));
    const int err = c->finish();
    if (err != 0) {
        errno = err;
        return -1;
    }
    return 0;
}

} // namespace

FILE *zstd_compressing_stream(FILE *sink, int level, unsigned workers) {
    if (level < zstd_min_level || level > zstd_max_level) {
        errno = EINVAL;
        return nullptr;
    }
    std::unique_ptr<compressor> c(new (std::nothrow) compressor(sink, level));
    if (!c || !c->start(workers)) {
        errno = ENOMEM;
        return nullptr;
    }
    const cookie_io_functions_t io{nullptr, compressor_write, nullptr, compressor_close};
    FILE *stream = fopencookie(c.get(), "w", io);
    if (stream == nullptr)
        return nullptr;
    c.release(); // the stream's close frees it
    // Each write goes straight into the frame it fills: a buffer of the
    // stream's own would copy every byte once more on its way there.
    setvbuf(stream, nullptr, _IONBF, 0);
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

static uint32_t get_le32(const unsigned char *at) {
    return (uint32_t)at[0] | (uint32_t)at[1] << 8 | (uint32_t)at[2] << 16 | (uint32_t)at[3] << 24;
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
    // Decode on a thread of its own from now on, frames after an index on up
    // to `workers` more; false (decoding stays on the reader's thread, and
    // every frame is decoded as it is read) when no thread can be had.
    bool start(unsigned workers);
    // Give back the piece held and take the next: its bytes in *data and
    // their count, 0 at the end, -1 on failure (why in *why, errno in *err).
    ssize_t next(const unsigned char **data, std::string *why, int *err);

  private:
    enum class step { more, end, failed, stopped };
    struct piece {
        const unsigned char *at;
        size_t len;
    };
    // A frame after an index, read whole and decoded by a worker.
    struct frame_job {
        std::unique_ptr<unsigned char[]> in, out;
        size_t in_len = 0, out_len = 0;
        bool decoded = false; // under lock_
        std::string why;      // why decoding failed; empty when it did not
    };
    // What the reader takes next, in stream order: a piece of the ring, or
    // a frame decoded (or being decoded) by a worker, from `handed` on.
    struct item {
        piece ring;
        std::unique_ptr<frame_job> job;
        size_t handed = 0;
    };
    static constexpr size_t wildcopy_slack = 64; // decoding may write this far past a block

    void run();
    step decode_some();
    step next_frame();
    step skip_frame();
    step indexed_frame(uint32_t compressed, uint32_t content);
    bool read_exactly(unsigned char *to, size_t n, step *result);
    void work();
    static void decode_job(ZSTD_DCtx *dctx, frame_job &job);
    bool front_ready() const;
    step decode_block();
    step fail(int err, std::string why);
    step fail_zstd(size_t code) { return fail(0, zstd_failure(code)); }
    step truncated() { return fail(0, "truncated zstd stream: it ends inside a frame"); }
    // Compressed bytes: at least `n` of them at in_ + in_pos_ (false at the end
    // of the descriptor, or on a stop or a failure, in *result).
    bool have_input(size_t n, step *result);
    ssize_t read_input(unsigned char *to, size_t size);
    bool read_some(unsigned char *to, size_t size, size_t *got, step *result);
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
    std::deque<item> ready_;
    piece held_{nullptr, 0};
    bool held_in_ring_ = false;           // held_ lies in the ring (not in a job)
    std::unique_ptr<frame_job> held_job_; // the job whose last piece is held
    size_t jobs_ = 0;                     // in ready_
    std::deque<frame_job *> todo_;        // jobs no worker has taken yet
    std::condition_variable work_;        // todo_ or stop_ changed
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
    std::vector<std::thread> workers_; // set before thread_ starts
};

zstd_input::decoder::~decoder() {
    if (thread_.joinable()) {
        {
            const std::lock_guard<std::mutex> hold(lock_);
            stop_ = true;
        }
        changed_.notify_all();
        work_.notify_all();
        const uint64_t one = 1;
        if (wake_fd_ >= 0 && ::write(wake_fd_, &one, sizeof one) < 0) {
            // The counter cannot overflow from one write: nothing to do.
        }
        thread_.join();
    }
    for (std::thread &t : workers_)
        t.join();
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

bool zstd_input::decoder::start(unsigned workers) {
    if (pollable_) {
        wake_fd_ = eventfd(0, EFD_CLOEXEC);
        if (wake_fd_ < 0)
            return false;
    }
    start_threads(workers_, workers, no_signals(), [this](size_t) { work(); }); // or fewer
    threaded_ = true;
    try {
        thread_ = with_no_signals([this] { return std::thread([this] { run(); }); });
    } catch (const std::system_error &) {
        threaded_ = false; // no thread ever read it
    }
    if (!threaded_ && !workers_.empty()) {
        {
            const std::lock_guard<std::mutex> hold(lock_);
            stop_ = true;
        }
        work_.notify_all();
        for (std::thread &t : workers_)
            t.join();
        workers_.clear();
        stop_ = false;
    }
    return threaded_;
}

void zstd_input::decoder::run() {
    for (;;) {
        const step r = decode_some();
        if (r == step::more)
            continue;
        const std::lock_guard<std::mutex> hold(lock_);
        if (r != step::stopped) {
            if (w_ > seg_)
                ready_.push_back({{ring_.get() + seg_, w_ - seg_}, nullptr, 0});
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
        held_in_ring_ = false;
        held_job_.reset();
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
                    ready_.push_back({{ring_.get() + seg_, w_ - seg_}, nullptr, 0});
                seg_ = w_;
                done_ = true;
                end_ = r;
            }
        }
        hold.lock();
    } else {
        changed_.wait(hold, [this] { return front_ready() || (ready_.empty() && done_); });
    }
    if (!ready_.empty() && ready_.front().job) {
        item &front = ready_.front();
        frame_job &job = *front.job;
        if (!job.why.empty()) {
            *why = job.why;
            *err = 0;
            return -1;
        }
        const size_t n = std::min(zstd_piece_size, job.out_len - front.handed);
        held_ = {job.out.get() + front.handed, n};
        front.handed += n;
        if (front.handed == job.out_len) {
            held_job_ = std::move(front.job);
            ready_.pop_front();
            jobs_--;
            changed_.notify_all();
        }
        *data = held_.at;
        return (ssize_t)n;
    }
    if (!ready_.empty()) {
        held_ = ready_.front().ring;
        held_in_ring_ = true;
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
    if (!workers_.empty() && memcmp(at, zstd_index_magic, sizeof zstd_index_magic) == 0) {
        if (!have_input(zstd_index_size, &r))
            return r == step::end ? truncated() : r;
        at = in_.get() + in_pos_;
        const uint32_t length = get_le32(at + 4), compressed = get_le32(at + 12),
                       content = get_le32(at + 16);
        // A claim beyond what a worker holds is passed over, and the frame
        // decoded as it is read.
        if (length == zstd_index_size - 8 &&
            memcmp(at + 8, zstd_index_tag, sizeof zstd_index_tag) == 0 && content > 0 &&
            content <= zstd_frame_size && compressed >= ZSTD_FRAMEHEADERSIZE_MIN(ZSTD_f_zstd1) &&
            compressed <= ZSTD_compressBound(zstd_frame_size)) {
            in_pos_ += zstd_index_size;
            return indexed_frame(compressed, content);
        }
    }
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
    uint64_t left = get_le32(at + 4);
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

// The frame after an index, read whole and queued for a worker once fewer
// than workers + 1 jobs wait for the reader. Bytes decoded into the ring
// before it are handed out first.
zstd_input::decoder::step zstd_input::decoder::indexed_frame(uint32_t compressed,
                                                             uint32_t content) {
    publish();
    {
        std::unique_lock<std::mutex> hold(lock_);
        changed_.wait(hold, [this] { return stop_ || jobs_ <= workers_.size(); });
        if (stop_)
            return step::stopped;
    }
    auto job = std::unique_ptr<frame_job>(new (std::nothrow) frame_job);
    if (job) {
        job->in.reset(new (std::nothrow) unsigned char[compressed]);
        job->out.reset(new (std::nothrow) unsigned char[content]);
    }
    if (!job || !job->in || !job->out)
        return fail(0, "cannot decompress: out of memory");
    job->in_len = compressed;
    job->out_len = content;
    step r = step::more;
    if (!read_exactly(job->in.get(), compressed, &r))
        return r == step::end ? truncated() : r;
    frame_job *queued = job.get();
    {
        const std::lock_guard<std::mutex> hold(lock_);
        ready_.push_back({{nullptr, 0}, std::move(job), 0});
        jobs_++;
        todo_.push_back(queued);
    }
    work_.notify_one();
    return step::more;
}

// `n` compressed bytes into `to`: those read already first, then straight
// from the descriptor.
bool zstd_input::decoder::read_exactly(unsigned char *to, size_t n, step *result) {
    const size_t have = std::min(n, in_len_ - in_pos_);
    memcpy(to, in_.get() + in_pos_, have);
    in_pos_ += have;
    for (size_t got = have; got < n;) {
        if (fd_ended_) {
            *result = step::end;
            return false;
        }
        size_t k;
        if (!read_some(to + got, n - got, &k, result))
            return false;
        got += k;
    }
    return true;
}

void zstd_input::decoder::work() {
    ZSTD_DCtx *dctx = ZSTD_createDCtx();
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        work_.wait(hold, [this] { return stop_ || !todo_.empty(); });
        if (stop_)
            break;
        frame_job *job = todo_.front();
        todo_.pop_front();
        hold.unlock();
        if (dctx == nullptr)
            job->why = "cannot decompress: out of memory";
        else
            decode_job(dctx, *job);
        job->in.reset(); // only the decoded bytes wait for the reader
        hold.lock();
        job->decoded = true;
        changed_.notify_all();
    }
    hold.unlock();
    ZSTD_freeDCtx(dctx);
}

// Decode one frame whole, and hold it to its index: the frame must end
// exactly where the index says, and give exactly the bytes it promises (its
// content size, when it tells one, too). A frame that does not is damage.
void zstd_input::decoder::decode_job(ZSTD_DCtx *dctx, frame_job &job) {
    static const std::string mismatch =
        "damaged zstd stream: a frame does not match the sizes before it";
    const unsigned char *in = job.in.get();
    if (memcmp(in, zstd_magic, sizeof zstd_magic) != 0) {
        job.why = mismatch;
        return;
    }
    ZSTD_frameHeader fp;
    const size_t header = ZSTD_getFrameHeader(&fp, in, job.in_len);
    if (ZSTD_isError(header) || header != 0) {
        job.why = ZSTD_isError(header) ? zstd_failure(header) : mismatch;
        return;
    }
    if (fp.windowSize > (uint64_t{1} << zstd_window_log_max)) {
        job.why = window_refused();
        return;
    }
    const size_t frame = ZSTD_findFrameCompressedSize(in, job.in_len);
    if (ZSTD_isError(frame) || frame != job.in_len ||
        (fp.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN && fp.frameContentSize != job.out_len)) {
        job.why = ZSTD_isError(frame) && ZSTD_getErrorCode(frame) != ZSTD_error_srcSize_wrong
                      ? zstd_failure(frame)
                      : mismatch;
        return;
    }
    const size_t made = ZSTD_decompressDCtx(dctx, job.out.get(), job.out_len, in, job.in_len);
    if (ZSTD_isError(made))
        job.why =
            ZSTD_getErrorCode(made) == ZSTD_error_dstSize_tooSmall ? mismatch : zstd_failure(made);
    else if (made != job.out_len)
        job.why = mismatch;
}

bool zstd_input::decoder::front_ready() const {
    return !ready_.empty() && (!ready_.front().job || ready_.front().job->decoded);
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
        ready_.push_back({{ring_.get() + seg_, w_ - seg_}, nullptr, 0});
    }
    seg_ = w_;
    changed_.notify_all();
}

// Bytes free from w_ on, up to the oldest piece the reader has not given
// back or the end of the ring. Under `lock_`.
size_t zstd_input::decoder::free_at_w() const {
    const unsigned char *oldest = held_in_ring_ ? held_.at : nullptr;
    for (size_t i = 0; oldest == nullptr && i < ready_.size(); i++)
        if (!ready_[i].job)
            oldest = ready_[i].ring.at;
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
        size_t got;
        if (!read_some(in_.get() + in_len_, in_cap_ - in_len_, &got, result))
            return false;
        in_len_ += got;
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
    if (retry_eintr([&] { return poll(p, 2, -1); }) < 0)
        return true; // let read() block, or fail, as it would
    return p[1].revents == 0;
}

// One read of compressed bytes into `to`: their count in *got (0 at the end
// of the descriptor, which is remembered); false on a stop or a failure, in
// *result.
bool zstd_input::decoder::read_some(unsigned char *to, size_t size, size_t *got, step *result) {
    const ssize_t k = read_input(to, size);
    if (k == -2) {
        *result = step::stopped;
        return false;
    }
    if (k < 0) {
        *result = fail(errno, read_failure(errno));
        return false;
    }
    fd_ended_ = k == 0;
    *got = (size_t)k;
    return true;
}

// Compressed bytes into `to`: their count, 0 at the end of the descriptor,
// -1 with errno set when reading failed, -2 on a stop.
ssize_t zstd_input::decoder::read_input(unsigned char *to, size_t size) {
    for (;;) {
        if (pollable_ && !wait_for_input())
            return -2;
        const ssize_t n = retry_eintr([&] { return ::read(fd_, to, size); });
        if (n >= 0)
            return n;
        // A descriptor another program left non-blocking: wait in poll().
        if (errno == EAGAIN && pollable_ && wake_fd_ >= 0)
            continue;
        return -1;
    }
}

// The CPUs this process may run on, at most zstd_default_decoders.
static unsigned default_decoders() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    return (unsigned)std::clamp(CPU_COUNT(&set), 1, (int)zstd_default_decoders);
}

static std::atomic<unsigned> decoders_limit{zstd_default_decoders};

void zstd_limit_decoders(unsigned n) {
    decoders_limit = std::clamp(n, 1u, zstd_default_decoders);
}

zstd_input::zstd_input() : decoders_(std::min(default_decoders(), decoders_limit.load())) {}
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
    return retry_eintr([&] { return ::read(fd_, buf, size); });
}

// The first bytes, without moving a seekable descriptor: the count read, or
// -1 with errno set. `in_place` tells whether they were read in place.
static ssize_t peek(int fd, unsigned char *buf, size_t size, bool *in_place) {
    const off_t at = lseek(fd, 0, SEEK_CUR);
    *in_place = at >= 0;
    if (*in_place) {
        const ssize_t n = pread_full(fd, buf, size, (uint64_t)at);
        if (n >= 0 || errno != ESPIPE)
            return n;
        *in_place = false; // a descriptor that seeks but cannot pread
    }
    return read_full(fd, buf, size);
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
        decoder_->start(decoders_); // else on this thread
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
