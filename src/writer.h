// The archive stream as create writes it: the signature, one node record per
// entry in archive order, the seal.
//
// Every byte of the archive except a regular file's contents (the heads: the
// signature, each record up to and including a regular file's checksum
// record) is written in archive order by put_signature and write_head, and
// fed to the seal's digest in that order; put_seal writes the seal.
//
// Into a seekable archive, a file's contents may be left to another thread:
// skip_contents reserves their place, and that thread writes them there with
// write_all_at (io.h). A file whose digest is not known yet when its head is written
// (put_head_later) ends its head with a placeholder checksum record; the
// thread that digests it writes the real record over the placeholder
// (write_cksum_at) and fills the file's cksum_slot. The seal's digest is fed
// up to the placeholder, and the heads after it are held until the slot is
// filled, so the seal digests every head as it finally stands, in order.
#ifndef SKORVA_WRITER_H
#define SKORVA_WRITER_H

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "seal.h"
#include "skorva.h"

// The checksum of a file whose contents another thread digests: filled once
// by that thread, then read by the writer.
class cksum_slot {
  public:
    void fill(const skorva_cksum &cksum) {
        {
            std::lock_guard lock(mutex_);
            cksum_ = cksum;
            filled_ = true;
        }
        cv_.notify_all();
    }
    bool filled() const {
        std::lock_guard lock(mutex_);
        return filled_;
    }
    void wait() const {
        std::unique_lock lock(mutex_);
        waiting_++;
        cv_.wait(lock, [&] { return filled_; });
        waiting_--;
    }
    // Whether a thread is in wait() now (for tests of who waits for it).
    bool waited_on() const {
        std::lock_guard lock(mutex_);
        return waiting_ > 0;
    }
    // Once filled.
    const skorva_cksum &cksum() const { return cksum_; }

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    bool filled_ = false;
    mutable unsigned waiting_ = 0;
    skorva_cksum cksum_{};
};

// Write the checksum record `cksum` at offset `at` of `fd` (any thread).
bool write_cksum_at(int fd, off_t at, const skorva_cksum &cksum);

// One thread writes; every call returns false when the stream refused bytes
// (errno tells), after which nothing more should be written.
class archive_writer {
  public:
    // Write to `out`; `seekable` when it is a regular file that other
    // threads may write at places in; the seal is signed with `signer` when
    // it is not null (it must outlive the writer).
    archive_writer(FILE *out, bool seekable, const skorva_key *signer)
        : out_(out), seekable_(seekable), signer_(signer) {}
    ~archive_writer() { skorva_heads_deinit(&heads_); }
    archive_writer(const archive_writer &) = delete;
    archive_writer &operator=(const archive_writer &) = delete;

    bool put_signature();
    // A whole record: its head, then a regular file's contents from `data`.
    bool put_node(const skorva_node &node);
    // A regular file's head, with its checksum record; its contents follow
    // through put_contents or skip_contents.
    bool put_head(const skorva_node &node);
    bool put_contents(const uint8_t *data, size_t len);
    // A seekable archive only: a regular file's head whose checksum record
    // is a placeholder of its algorithm, to be written over at `*cksum_at`
    // and told through `slot` (with `skip`, whose record holds no digest,
    // the record is whole: `*cksum_at` is -1 and the slot is not waited for).
    bool put_head_later(const skorva_node &node, std::shared_ptr<const cksum_slot> slot,
                        off_t *cksum_at);
    // A seekable archive only: `len` content bytes that another thread
    // writes at `*at`; writing goes on after them. Every byte before them is
    // in the file when this returns.
    bool skip_contents(uint64_t len, off_t *at);
    // Feed the seal the heads held behind checksums now filled.
    void settle() { feed_held(false); }
    // The seal, which closes the archive: the digest of every head (waiting
    // for every checksum slot), signed with the output's signer when it has
    // one (`*signed_it` tells whether that worked).
    bool put_seal(bool *signed_it);
    // False when the seal's digest could not be had (no memory): put_seal
    // then ends the archive with the plain end node.
    bool sealed() const { return !heads_failed_; }

    // Head bytes held at most for the seal behind a checksum not yet filled:
    // beyond them, the writer waits for the oldest slot.
    static constexpr size_t held_limit = size_t{4} << 20;

  private:
    // Head bytes for the seal, or the checksum record a slot will hold.
    struct held {
        std::vector<uint8_t> bytes;
        std::shared_ptr<const cksum_slot> slot;
    };

    // The one writer of head bytes (see above): the head of `node`, whose
    // last `placeholder` bytes stand for a checksum record that `slot` tells.
    bool write_head(const skorva_node &node, size_t placeholder,
                    std::shared_ptr<const cksum_slot> slot);
    // Feed the held heads to the seal up to the first slot not yet filled,
    // or, with `wait`, all of them.
    void feed_held(bool wait);
    void hold(std::vector<uint8_t> bytes, std::shared_ptr<const cksum_slot> slot);

    FILE *out_;
    bool seekable_;
    const skorva_key *signer_;
    skorva_heads heads_{}; // every head written, for the seal
    bool heads_failed_ = false;
    std::deque<held> held_;     // from the first checksum not yet filled on
    std::vector<uint8_t> head_; // the head being written, serialised once
    size_t held_bytes_ = 0;
};

#endif
