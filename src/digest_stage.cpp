#include "digest_stage.h"

#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>

#include "digest.h"
#include "handles.h"
#include "io.h"
#include "threads.h"

digest_stage::digest_stage(unsigned workers, size_t buffer_size, unsigned buffers)
    : buffer_size_(std::max<size_t>(buffer_size, 4096)) {
    workers = std::max(workers, 1u);
    if (buffers == 0)
        buffers = std::clamp(2 * workers + 2, 4u, 64u);
    buffers = std::max(buffers, 2u);
    memory_.reset(new uint8_t[buffer_size_ * buffers]);
    for (unsigned i = 0; i < buffers; i++)
        free_buffers_.push_back(memory_.get() + i * buffer_size_);
    for (unsigned i = 0; i < workers; i++)
        workers_.push_back(std::make_unique<worker_state>());
    // Fewer threads than asked for do the same work; none is an error.
    const size_t started =
        start_helpers(threads_, workers, [this](size_t i) { run_worker(*workers_[i]); });
    if (started == 0)
        throw std::system_error(EAGAIN, std::generic_category(), "no digest thread");
    workers_.resize(started);
}

digest_stage::~digest_stage() {
    if (open_)
        end(false);
    flush();
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    for (auto &w : workers_)
        w->cv.notify_one();
    for (std::thread &t : threads_)
        t.join();
}

// Workers ----------------------------------------------------------------------

// A digest that cannot be started (no memory, or a crypto library that
// cannot make it) ends the command: it is not contents that differ.
static void start(skorva_digest &digest, skorva_algorithm tag) {
    if (skorva_digest_start(&digest, tag) == -1)
        helper_fatal(skorva_digest_failure());
}

// The end of file `s`: its digest is checked when all its contents arrived,
// else the verdict is `short_verdict`; its sink hears the verdict first.
void digest_stage::settle(const segment &s, skorva_digest &digest, bool arrived,
                          digest_verdict short_verdict, verdict_list &verdicts) {
    digest_verdict v = short_verdict;
    if (arrived)
        v = skorva_digest_check(&digest, &s.expected) == skorva_ok ? digest_verdict::sound
                                                                   : digest_verdict::differs;
    if (s.sink.done != nullptr)
        s.sink.done(s.sink.context, v);
    verdicts.emplace_back(s.ticket, v);
}

// Every file in the buffer, in order; a file's digest goes on from the
// worker's previous buffer when it started there.
void digest_stage::digest_buffer(const batch &b, skorva_digest &digest, verdict_list &verdicts) {
    for (const segment &s : b.segments) {
        if (s.first)
            start(digest, s.expected.tag);
        skorva_digest_update(&digest, b.data + s.offset, s.length);
        if (s.sink.chunk != nullptr && s.length > 0)
            s.sink.chunk(s.sink.context, b.data + s.offset, s.length);
        if (s.last)
            settle(s, digest, s.whole, digest_verdict::cut, verdicts);
    }
}

// A file read where it lies, a buffer at a time.
void digest_stage::digest_place(const batch &b, skorva_digest &digest, uint8_t *buffer,
                                verdict_list &verdicts) {
    const segment &s = b.segments.front();
    start(digest, s.expected.tag);
    uint64_t done = 0;
    while (done < b.size) {
        const size_t want = (size_t)std::min<uint64_t>(buffer_size_, b.size - done);
        const ssize_t n =
            retry_eintr([&] { return pread(b.fd, buffer, want, (off_t)(b.offset + done)); });
        if (n <= 0)
            break;
        skorva_digest_update(&digest, buffer, (size_t)n);
        if (s.sink.chunk != nullptr)
            s.sink.chunk(s.sink.context, buffer, (size_t)n);
        done += (uint64_t)n;
    }
    settle(s, digest, done == b.size, digest_verdict::unreadable, verdicts);
}

void digest_stage::run_worker(worker_state &self) {
    Digest digest;
    std::unique_ptr<uint8_t[]> own; // for files read where they lie
    verdict_list verdicts;
    std::unique_lock lock(mutex_);
    for (;;) {
        self.cv.wait(lock, [&] { return stopping_ || !self.queue.empty(); });
        if (self.queue.empty())
            break;
        batch b = std::move(self.queue.front());
        self.queue.pop_front();
        lock.unlock();

        verdicts.clear();
        if (b.data != nullptr) {
            digest_buffer(b, *digest.get(), verdicts);
        } else {
            if (!own)
                own.reset(new uint8_t[buffer_size_]);
            digest_place(b, *digest.get(), own.get(), verdicts);
        }

        lock.lock();
        self.load -= weight(b);
        if (b.data != nullptr) {
            free_buffers_.push_back(b.data);
            free_cv_.notify_one();
        }
        for (const auto &[ticket, v] : verdicts)
            verdicts_[ticket - taken_] = v;
        if (!verdicts.empty())
            verdict_cv_.notify_one();
    }
}

// Producer -----------------------------------------------------------------------

void digest_stage::take_buffer() {
    std::unique_lock lock(mutex_);
    free_cv_.wait(lock, [&] { return !free_buffers_.empty(); });
    current_.data = free_buffers_.back();
    free_buffers_.pop_back();
    current_.used = 0;
}

// What `b` adds to its worker's load.
uint64_t digest_stage::weight(const batch &b) const {
    return b.data != nullptr ? buffer_size_ : std::max<uint64_t>(b.size, 1);
}

// Queue `b` for a worker: the open file's when `pinned`, else the one with
// the least load (ties go round the workers).
unsigned digest_stage::dispatch(batch &&b, bool pinned) {
    const uint64_t added = weight(b);
    unsigned chosen = pinned_to_;
    {
        std::lock_guard lock(mutex_);
        if (!pinned) {
            const unsigned n = (unsigned)workers_.size();
            chosen = next_worker_ % n;
            for (unsigned i = 1; i < n; i++) {
                const unsigned w = (next_worker_ + i) % n;
                if (workers_[w]->load < workers_[chosen]->load)
                    chosen = w;
            }
            next_worker_ = chosen + 1;
        }
        workers_[chosen]->queue.push_back(std::move(b));
        workers_[chosen]->load += added;
    }
    workers_[chosen]->cv.notify_one();
    return chosen;
}

unsigned digest_stage::hand_over(bool pinned) {
    const unsigned chosen = dispatch(std::move(current_), pinned);
    current_ = batch{};
    return chosen;
}

// The next file's ticket, and the place of its verdict.
uint64_t digest_stage::new_ticket() {
    std::lock_guard lock(mutex_);
    verdicts_.emplace_back();
    return next_ticket_++;
}

uint64_t digest_stage::hand_place(const skorva_cksum &expected, int fd, uint64_t offset,
                                  uint64_t size, digest_sink sink) {
    assert(!open_);
    const uint64_t ticket = new_ticket();
    batch b;
    b.segments.push_back(segment{ticket, 0, 0, true, true, true, expected, sink});
    b.fd = fd;
    b.offset = offset;
    b.size = size;
    dispatch(std::move(b), false);
    return ticket;
}

// Put the open file's bytes in the current buffer into its batch.
void digest_stage::close_segment(bool last, bool whole) {
    open_file_.length = current_.used - open_file_.offset;
    open_file_.last = last;
    open_file_.whole = whole;
    current_.segments.push_back(open_file_);
    open_file_.first = false;
}

uint64_t digest_stage::begin(const skorva_cksum &expected, uint64_t size, digest_sink sink) {
    assert(!open_);
    const uint64_t ticket = new_ticket();
    if (current_.data != nullptr && !current_.segments.empty() &&
        (size > buffer_size_ - current_.used || current_.segments.size() >= max_files))
        hand_over(false);
    if (current_.data == nullptr)
        take_buffer();
    open_ = true;
    spans_ = false;
    left_ = size;
    open_file_ = segment{ticket, current_.used, 0, true, false, false, expected, sink};
    return ticket;
}

std::span<uint8_t> digest_stage::space(size_t want) {
    assert(open_ && want > 0);
    if (current_.used == buffer_size_) {
        // The open file fills this buffer and goes on: its buffers from here
        // on go to the worker this one goes to.
        close_segment(false, false);
        pinned_to_ = hand_over(spans_);
        spans_ = true;
        take_buffer();
        open_file_.offset = 0;
    }
    const size_t room = std::min(want, buffer_size_ - current_.used);
    return {current_.data + current_.used, room};
}

void digest_stage::commit(size_t n) {
    assert(open_ && n <= buffer_size_ - current_.used);
    current_.used += n;
    left_ -= std::min<uint64_t>(left_, n);
}

void digest_stage::end(bool whole) {
    assert(open_);
    close_segment(true, whole && left_ == 0);
    open_ = false;
    if (spans_)
        hand_over(true);
    spans_ = false;
}

void digest_stage::flush() {
    assert(!open_);
    if (current_.data == nullptr)
        return;
    if (current_.segments.empty()) {
        std::lock_guard lock(mutex_);
        free_buffers_.push_back(current_.data);
        current_ = batch{};
        return;
    }
    hand_over(false);
}

// Consumer ------------------------------------------------------------------------

digest_verdict digest_stage::take_front() {
    const digest_verdict v = *verdicts_.front();
    verdicts_.pop_front();
    taken_++;
    return v;
}

std::optional<digest_verdict> digest_stage::poll() {
    std::lock_guard lock(mutex_);
    if (verdicts_.empty() || !verdicts_.front())
        return std::nullopt;
    return take_front();
}

std::optional<digest_verdict> digest_stage::wait() {
    {
        std::lock_guard lock(mutex_);
        if (verdicts_.empty())
            return std::nullopt;
        if (verdicts_.front())
            return take_front();
    }
    flush();
    std::unique_lock lock(mutex_);
    verdict_cv_.wait(lock, [&] { return verdicts_.front().has_value(); });
    return take_front();
}

uint64_t digest_stage::waiting() const {
    std::lock_guard lock(mutex_);
    return verdicts_.size();
}
