/*
 * Digests a file's second reading in pieces that several threads can work on at once, against
 * results kept from the first. The first pass must be complete before chunks are added: mark
 * before each chunk, then finish_first, fill the states and ends that check_one uses outside the
 * lock. add queues a chunk, a thread takes it through check_one, and settle or drop waits until
 * none is being fed.
 */
#include "chunk_checks.h"

#include <algorithm>
#include <cassert>

namespace {

// Counts units rather than giving a multiple of unit: 10 in units of 4 gives 3.
uint64_t round_up(uint64_t n, uint64_t unit) {
    return (n + unit - 1) / unit;
}

} // namespace

// With 5000 whole chunks, five go to each segment and 1000 segments result; an empty file still
// gets one, so ends_.back() exists.
chunk_checks::chunk_checks(uint64_t size, size_t chunk)
    : size_(size),
      segment_bytes_(chunk *
                     std::max<uint64_t>(1, round_up(round_up(size, chunk), most_segments))) {
    const size_t count = (size_t)std::max<uint64_t>(1, round_up(size, segment_bytes_));
    states_.resize(count);
    for (std::unique_ptr<Digest> &state : states_)
        state = std::make_unique<Digest>();
    ends_.resize(count);
    busy_.resize(count, false);
}

uint64_t chunk_checks::segment_end(size_t segment) const {
    return std::min(size_, (segment + 1) * segment_bytes_);
}

bool chunk_checks::mark(const skorva_digest &running, uint64_t at) {
    if (at % segment_bytes_ != 0)
        return true;
    const size_t segment = (size_t)(at / segment_bytes_);
    assert(segment < states_.size());
    if (segment > 0) {
        // Finishing works on a copy, because running must go on into the next segment.
        if (skorva_digest_copy(scratch_.get(), &running) != 0)
            return false;
        skorva_digest_finish(scratch_.get(), &ends_[segment - 1]);
    }
    return skorva_digest_copy(states_[segment]->get(), &running) == 0;
}

void chunk_checks::finish_first(skorva_digest &running, skorva_cksum *whole) {
    skorva_digest_finish(&running, whole);
    ends_.back() = *whole;
}

void chunk_checks::add(chunk_queue &queue, size_t i, uint64_t at, size_t len) {
    assert(at % segment_bytes_ + len <= segment_bytes_);
    std::lock_guard lock(mutex_);
    waiting_.push_back(chunk{&queue, i, at, len});
}

bool chunk_checks::check_one() {
    std::unique_lock lock(mutex_);
    // Taking the earliest waiting chunk of a free segment keeps each segment's chunks in the order
    // they were added.
    const auto next = std::find_if(waiting_.begin(), waiting_.end(), [&](const chunk &c) {
        return !busy_[(size_t)(c.at / segment_bytes_)];
    });
    if (next == waiting_.end())
        return false;
    const chunk c = *next;
    waiting_.erase(next);
    const size_t segment = (size_t)(c.at / segment_bytes_);
    busy_[segment] = true;
    feeding_++;
    lock.unlock();

    // The busy mark, not the lock, keeps other threads off this state while the bytes are
    // digested.
    skorva_digest &state = *states_[segment]->get();
    skorva_digest_update(&state, c.queue->data(c.buffer), c.len);
    const bool ends = c.at + c.len == segment_end(segment);
    const bool agrees = !ends || skorva_digest_check(&state, &ends_[segment]) == 0;
    c.queue->release(c.buffer);

    lock.lock();
    busy_[segment] = false;
    feeding_--;
    differs_ = differs_ || !agrees;
    idle_cv_.notify_all();
    return true;
}

bool chunk_checks::ask_helper() {
    std::lock_guard lock(mutex_);
    if (asked_ >= waiting_.size())
        return false;
    asked_++;
    return true;
}

void chunk_checks::help() {
    {
        std::lock_guard lock(mutex_);
        asked_--;
    }
    while (check_one()) {
    }
}

// Until no chunk is being fed.
void chunk_checks::wait_idle(std::unique_lock<std::mutex> &lock) {
    idle_cv_.wait(lock, [&] { return feeding_ == 0; });
}

bool chunk_checks::settle() {
    for (;;) {
        while (check_one()) {
        }
        std::unique_lock lock(mutex_);
        if (waiting_.empty()) {
            // An empty queue is not enough: a chunk still being fed may yet set differs_.
            wait_idle(lock);
            return !differs_;
        }
        // What is left waits behind a segment another thread feeds (which
        // may take it all).
        idle_cv_.wait(lock, [&] {
            return waiting_.empty() ||
                   std::any_of(waiting_.begin(), waiting_.end(), [&](const chunk &c) {
                       return !busy_[(size_t)(c.at / segment_bytes_)];
                   });
        });
    }
}

void chunk_checks::drop() {
    std::deque<chunk> dropped;
    std::unique_lock lock(mutex_);
    // Emptied under the lock, so that no other thread can take one of these chunks and release its
    // buffer too.
    dropped.swap(waiting_);
    lock.unlock();
    for (const chunk &c : dropped)
        c.queue->release(c.buffer);
    lock.lock();
    wait_idle(lock);
}
