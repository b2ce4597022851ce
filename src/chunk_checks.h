// The second reading of a file that is read twice, checked against the first
// on several threads at once.
//
// A file sent to a pipe is digested once for its head and read again as it is
// sent, and what is sent must be what was digested. One digest over the
// second reading would run on one thread, slower than the pipe takes the
// bytes. Instead the first pass keeps, at the start of each segment, the
// digest's state there and, at its end, the digest that state finishes
// into; a chunk of the second reading is fed on from its segment's state by
// whichever thread gets to it first, and each segment's end is compared with
// the first pass's. Every segment agreeing is the whole file agreeing, since
// the digests run over the segments' bytes from the same states.
//
// Invariants: the chunks of a segment are fed in order, by one thread at a
// time (a segment being fed is busy); a chunk is released to its queue once
// it was fed, or dropped.
#ifndef SKORVA_CHUNK_CHECKS_H
#define SKORVA_CHUNK_CHECKS_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "chunk_queue.h"
#include "digest.h"
#include "handles.h"

class chunk_checks {
  public:
    // A file of `size` bytes read in chunks of `chunk` bytes, at offsets that
    // are multiples of `chunk`.
    chunk_checks(uint64_t size, size_t chunk);
    chunk_checks(const chunk_checks &) = delete;
    chunk_checks &operator=(const chunk_checks &) = delete;

    // The segments: at most `most_segments`, of whole chunks.
    static constexpr size_t most_segments = 1024;
    size_t segments() const { return states_.size(); }

    // First pass, one thread ------------------------------------------------------

    // Before the chunk at `at` is fed to `running`. False when there was no
    // memory for the state kept there.
    bool mark(const skorva_digest &running, uint64_t at);
    // After the last chunk: `running` finished into `*whole`, which the last
    // segment ends with.
    void finish_first(skorva_digest &running, skorva_cksum *whole);

    // Second pass, any threads ------------------------------------------------------

    // Buffer `i` of `queue` holds the `len` bytes at `at`, published for one
    // reader besides the writer: this, which releases it once it was fed.
    void add(chunk_queue &queue, size_t i, uint64_t at, size_t len);
    // Feed one chunk whose segment is not busy; false when there is none.
    bool check_one();
    // Whether a thread should be asked to help(): fewer were asked and have
    // not come yet than chunks wait (so that those asked stay few). True
    // counts it as asked.
    bool ask_helper();
    // A thread asked comes: it feeds chunks while there are any it may.
    void help();
    // Every chunk added was fed (on this thread when no other took it). True
    // when every segment fed to its end ended as the first pass did.
    bool settle();
    // Release the chunks not yet fed without feeding them, and wait for those
    // being fed (the writer gave up on the file).
    void drop();

  private:
    struct chunk {
        chunk_queue *queue;
        size_t buffer;
        uint64_t at;
        size_t len;
    };
    // The end of the bytes of `segment`.
    uint64_t segment_end(size_t segment) const;
    void wait_idle(std::unique_lock<std::mutex> &lock);

    const uint64_t size_;
    const uint64_t segment_bytes_;
    // Of each segment: the digest's state at its start (fed on in the second
    // pass), and the digest it ends with in the first.
    std::vector<std::unique_ptr<Digest>> states_;
    std::vector<skorva_cksum> ends_;
    Digest scratch_; // the first pass's: a copy of the state, finished

    std::mutex mutex_;
    std::condition_variable idle_cv_; // a chunk was fed
    std::deque<chunk> waiting_;       // added, not yet taken, in order
    std::vector<bool> busy_;          // of each segment
    size_t feeding_ = 0;              // chunks taken and not yet fed
    size_t asked_ = 0;                // helpers asked for that have not come
    bool differs_ = false;
};

#endif
