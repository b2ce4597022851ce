// The chunks of one streamed file on their way from the worker that reads
// them to the writer that writes them: a fixed pool of buffers that go round,
// so that a file of any size holds `count` chunks at most.
//
// Invariants: every buffer is at any time in exactly one place: free (the
// worker may fill it), filled (in order, for the writer), or in the hands of
// the writer and of the readers it was published for; it is free again once
// each of them released it. Once `aborted`, the worker gets no buffer; once
// `finished`, the worker publishes nothing more.
#ifndef SKORVA_CHUNK_QUEUE_H
#define SKORVA_CHUNK_QUEUE_H

#include <cassert>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

class chunk_queue {
  public:
    chunk_queue(size_t count, size_t size) : size_(size) {
        for (size_t i = 0; i < count; i++) {
            buffers_.emplace_back(new uint8_t[size]);
            free_.push_back(i);
        }
        holders_.resize(count, 0);
    }
    chunk_queue(const chunk_queue &) = delete;
    chunk_queue &operator=(const chunk_queue &) = delete;

    size_t chunk_size() const { return size_; }
    size_t count() const { return buffers_.size(); }

    // Worker: a buffer of chunk_size() bytes to fill, or -1 once the writer
    // wants no more.
    long acquire() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return !free_.empty() || aborted_; });
        return take();
    }
    // As acquire(), but none_free at once rather than wait for a buffer.
    static constexpr long none_free = -2;
    long try_acquire() {
        std::lock_guard lock(mutex_);
        return free_.empty() && !aborted_ ? none_free : take();
    }
    // Worker: buffer `i` holds the next `len` bytes, for the writer and
    // `readers` others, each of whom releases it.
    void publish(size_t i, size_t len, unsigned readers = 0) {
        assert(len <= size_);
        {
            std::lock_guard lock(mutex_);
            assert(!finished_ && holders_[i] == 0);
            holders_[i] = 1 + readers;
            filled_.emplace_back(i, len);
        }
        cv_.notify_all();
    }
    // Worker: no more chunks.
    void end() {
        {
            std::lock_guard lock(mutex_);
            finished_ = true;
        }
        cv_.notify_all();
    }

    // Writer: the next chunk, or false after the last.
    bool next(size_t &i, size_t &len) {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return !filled_.empty() || finished_; });
        if (filled_.empty())
            return false;
        std::tie(i, len) = filled_.front();
        filled_.pop_front();
        return true;
    }
    const uint8_t *data(size_t i) const { return buffers_[i].get(); }
    uint8_t *data(size_t i) { return buffers_[i].get(); }
    // Writer, or a reader it was published for: done with buffer `i`, which
    // may be filled again once all of them are.
    void release(size_t i) {
        {
            std::lock_guard lock(mutex_);
            assert(holders_[i] > 0);
            if (--holders_[i] > 0)
                return;
            free_.push_back(i);
        }
        cv_.notify_all();
    }
    // Writer: it wants no more; the worker stops at its next acquire().
    void abort() {
        {
            std::lock_guard lock(mutex_);
            aborted_ = true;
        }
        cv_.notify_all();
    }

  private:
    long take() { // with the lock, a buffer free or the queue aborted
        if (aborted_)
            return -1;
        const size_t i = free_.back();
        free_.pop_back();
        return (long)i;
    }

    const size_t size_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::unique_ptr<uint8_t[]>> buffers_;
    std::vector<size_t> free_;                     // buffers the worker may fill
    std::vector<unsigned> holders_;                // of each buffer: releases still to come
    std::deque<std::pair<size_t, size_t>> filled_; // (buffer, length) for the writer
    bool finished_ = false;
    bool aborted_ = false;
};

#endif
