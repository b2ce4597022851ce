// Digesting the contents of many files on worker threads while one producer
// thread reads them.
//
// The producer hands over each file in archive order: begin(), then its
// contents written into space() and commit()ted chunk by chunk, then end().
// Contents go into buffers of a fixed pool; a full buffer is handed to one
// worker, which digests every file in it with its own skorva_digest (and
// passes each chunk to the file's sink, if any). So memory stays within the
// pool, whatever the files' sizes, and the producer only waits when every
// buffer is in use.
//
// Invariants the dispatch relies on:
// - files that fit in the space left in a buffer are packed into it, so a
//   hand-over costs once per buffer, not once per small file;
// - a file that does not fit starts a fresh buffer; a file larger than a
//   buffer fills buffers of its own, all handed to one worker, whose queue
//   keeps their order, so its digest runs over the contents in order;
// - the buffer holding the end of such a file is handed over when the file
//   ends, so the next file may go to any worker;
// - a buffer holds at most max_files files (empty files take no room).
//
// A file in a seekable archive may be handed over by its place instead
// (hand_place): a worker then reads it itself with pread, into a buffer of
// its own, and the producer goes on at once. A worker's load is the bytes
// it has queued or is digesting (a buffer counts whole, a file by its
// place counts its size), so that a big file holds its worker alone while
// the files after it go to the others.
//
// Verdicts are taken by the producer (or any one consumer thread) in the
// order the files were begun, whatever order the workers finish in.
#ifndef SKORVA_DIGEST_STAGE_H
#define SKORVA_DIGEST_STAGE_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "digest.h"
#include "skorva.h"

enum class digest_verdict : uint8_t {
    sound,      // all contents arrived and match the checksum
    differs,    // all contents arrived and do not match it
    cut,        // the producer ended the file before all its contents arrived
    unreadable, // contents handed over by their place could not all be read there
};

// Optional hooks of one file, run on the worker that digests it: `chunk` for
// each chunk in order, after it was digested; `done` once with the verdict.
// Both may be null. The stage never touches `context` itself.
struct digest_sink {
    void (*chunk)(void *context, const uint8_t *data, size_t len) = nullptr;
    void (*done)(void *context, digest_verdict verdict) = nullptr;
    void *context = nullptr;
};

class digest_stage {
  public:
    // `workers` threads (at least 1), a pool of `buffers` buffers (at least
    // 2) of `buffer_size` bytes each (at least 4096).
    digest_stage(unsigned workers, size_t buffer_size = size_t{1} << 20, unsigned buffers = 0);
    // Hands over what is pending, waits for every worker and joins them.
    ~digest_stage();
    digest_stage(const digest_stage &) = delete;
    digest_stage &operator=(const digest_stage &) = delete;

    // Producer side (one thread) ---------------------------------------------

    // Begin the next file: `size` content bytes to be checked against
    // `expected`. Its ticket is the count of files begun before it.
    uint64_t begin(const skorva_cksum &expected, uint64_t size, digest_sink sink = {});
    // Room for the next bytes of the current file: at least one byte, at
    // most `want` (want > 0). Blocks while every buffer is in use.
    std::span<uint8_t> space(size_t want);
    // `n` bytes (at most the room last given) were written at its start.
    void commit(size_t n);
    // The current file ended: with all its `size` bytes (`whole`), or cut
    // short (its verdict is then `cut`, whatever its digest).
    void end(bool whole);
    // Hand over the buffer being filled, so that its files are digested
    // without waiting for more. Between files only.
    void flush();

    // Hand the contents of one file to the stage: `read(buf, len)` fills
    // `buf` with the next bytes and returns the count, fewer than `len` only
    // when the contents end early. True when all `size` bytes arrived.
    template <class Read>
    bool hand_file(const skorva_cksum &expected, uint64_t size, Read &&read,
                   digest_sink sink = {}) {
        begin(expected, size, sink);
        uint64_t left = size;
        while (left > 0) {
            const std::span<uint8_t> room =
                space(left < buffer_size_ ? (size_t)left : buffer_size_);
            const size_t n = read(room.data(), room.size());
            commit(n);
            left -= n;
            if (n < room.size()) {
                end(false);
                return false;
            }
        }
        end(true);
        return true;
    }

    // Hand over a file by the place of its contents instead: `size` bytes at
    // `offset` of `fd`, which a worker reads itself with pread() (so the
    // producer may go on at once; `fd` must stay open until the verdict is
    // taken). Between files; the ticket as with begin().
    uint64_t hand_place(const skorva_cksum &expected, int fd, uint64_t offset, uint64_t size,
                        digest_sink sink = {});

    // Consumer side (one thread) ----------------------------------------------

    // The verdict of the oldest file whose verdict was not taken yet, once it
    // is known; nullopt while it is not (or no file is waiting).
    std::optional<digest_verdict> poll();
    // As poll(), but hands over the buffer being filled and waits for the
    // verdict. nullopt only when every file begun was taken. On the producer
    // thread, between files (the oldest file must have ended).
    std::optional<digest_verdict> wait();
    // Files begun whose verdicts were not taken yet.
    uint64_t waiting() const;

  private:
    struct segment {
        uint64_t ticket;
        size_t offset; // in the buffer
        size_t length;
        bool first; // starts the file: the digest starts
        bool last;  // ends the file: the verdict follows
        bool whole; // with `last`: every byte arrived
        skorva_cksum expected;
        digest_sink sink;
    };
    struct batch {
        uint8_t *data = nullptr;
        size_t used = 0;
        std::vector<segment> segments;
        // A file handed over by its place: one segment, data null.
        int fd = -1;
        uint64_t offset = 0;
        uint64_t size = 0;
    };
    struct worker_state {
        std::deque<batch> queue;
        uint64_t load = 0;          // bytes queued or being digested (weight())
        std::condition_variable cv; // a batch arrived, or stop
    };

    using verdict_list = std::vector<std::pair<uint64_t, digest_verdict>>;
    void run_worker(worker_state &self);
    static void settle(const segment &s, skorva_digest &digest, bool arrived,
                       digest_verdict short_verdict, verdict_list &verdicts);
    void digest_buffer(const batch &b, skorva_digest &digest, verdict_list &verdicts);
    void digest_place(const batch &b, skorva_digest &digest, uint8_t *buffer,
                      verdict_list &verdicts);
    uint64_t weight(const batch &b) const;
    uint64_t new_ticket();
    void close_segment(bool last, bool whole);
    unsigned dispatch(batch &&b, bool pinned);
    unsigned hand_over(bool pinned);
    void take_buffer();
    digest_verdict take_front(); // the lock held, the front known

    static constexpr size_t max_files = 4096;
    const size_t buffer_size_;
    std::unique_ptr<uint8_t[]> memory_;

    mutable std::mutex mutex_;
    std::condition_variable free_cv_;    // producer: a buffer came back
    std::condition_variable verdict_cv_; // consumer: a verdict arrived
    std::vector<uint8_t *> free_buffers_;
    std::vector<std::unique_ptr<worker_state>> workers_;
    std::vector<std::thread> threads_; // threads_[i] runs workers_[i]
    bool stopping_ = false;
    std::deque<std::optional<digest_verdict>> verdicts_; // from ticket `taken_` on
    uint64_t taken_ = 0;

    // Producer's own state (no lock needed).
    batch current_;
    uint64_t next_ticket_ = 0;
    bool open_ = false;      // a file is begun and not ended
    bool spans_ = false;     // part of the open file was handed over already
    unsigned pinned_to_ = 0; // the worker digesting the open file, when it spans
    segment open_file_{};    // the open file's segment in the current buffer
    uint64_t left_ = 0;      // bytes the open file still claims
    unsigned next_worker_ = 0;
};

#endif
