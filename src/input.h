// The bytes of an archive as the reader takes them: from a file descriptor
// (a file, a pipe, a terminal), through one buffer the input owns. Reads
// larger than the buffer go straight into the caller's memory. Skipping
// seeks on a regular file and reads and discards otherwise. A zstd-compressed
// stream is told by its first bytes and read decompressed (never seekable),
// from the decoder's pieces in place of the buffer: the decoder runs ahead on
// a thread of its own, and every byte is copied once, into the caller's memory.
#ifndef SKORVA_INPUT_H
#define SKORVA_INPUT_H

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "handles.h"
#include "zstd_stream.h"

class archive_input {
  public:
    // Take over `fd`, whose status is `st` (zeroed when it could not be
    // had). A regular file is seekable.
    archive_input(Fd fd, const struct stat &st);

    // Read up to `len` bytes into `buf`; the count. Fewer only when the
    // stream ended (ended()) or failed (failed()).
    size_t read(void *buf, size_t len);
    // Pass over `n` bytes. False when the stream ends or fails first.
    bool skip(uint64_t n);
    // True when no byte follows (the stream ended or failed); reads ahead.
    bool at_end();

    // Start a span: the bytes read from here on are kept where they can be
    // shown in one piece (in the buffer, or gathered when a refill or a large
    // read passes it by).
    void mark();
    // The bytes read since mark(), valid until the next read; their count in
    // *len. Ends the span. Null without a mark, or without memory to gather.
    const unsigned char *since_mark(size_t *len);

    bool ended() const { return ended_; }
    bool failed() const { return err_ != 0; }
    int error() const { return err_; }
    // Why the stream failed, as the WHY of `skorva: ARCHIVE: WHY`.
    std::string failure() const;
    bool seekable() const { return seekable_; }
    // The file's size when it can be sought in, else 0.
    uint64_t size() const { return seekable_ ? size_ : 0; }
    // On a seekable input: the descriptor, and the offset in it of the next
    // byte read() would give. Other threads may pread() the descriptor.
    int fd() const { return fd_.get(); }
    uint64_t position() const { return offset_ - (end_ - begin_); }

  private:
    size_t read_fd(void *buf, size_t len);
    size_t next_piece();
    bool fill();
    bool seek_over(uint64_t n);

    Fd fd_;
    zstd_input zstd_; // every read of fd_ passes through it
    bool seekable_ = false;
    uint64_t offset_ = 0;                     // of the descriptor, when seekable
    uint64_t size_ = 0;                       // of the file, as last learned (seekable)
    size_t refill_;                           // bytes the next refill asks for
    std::unique_ptr<unsigned char[]> buffer_; // when not compressed
    const unsigned char *data_ = nullptr;     // buffer_, or the decoder's piece
    size_t begin_ = 0;                        // unread bytes are data_[begin_, end_)
    size_t end_ = 0;
    bool ended_ = false;
    int err_ = 0;
    bool marking_ = false;
    bool gather_failed_ = false;
    size_t mark_ = 0;                  // where the span begins in data_
    std::vector<unsigned char> spill_; // the span's bytes that left the buffer
    void spill(const unsigned char *from, size_t n);
};

#endif
