// zstd compression of the archive stream, below the skorva records: the
// records inside are the same bytes as in an uncompressed archive. (The file
// is named apart from libzstd's <zstd.h>, which it would hide on cli/'s
// include path.)
//
// Writing: a standard I/O stream (fopencookie) that cuts what is written to
// it into frames of zstd_frame_size bytes, each compressed whole (with a
// content checksum and its content size) by a worker thread or on the
// caller's, and written in turn after a skippable frame, its index, that
// gives the frame's compressed and uncompressed sizes. Any zstd decoder reads
// the frames as one stream. The frames are independent, so the bytes written
// are the same for every number of workers.
//
// Reading: a byte source over a descriptor that tells a zstd stream by its
// first four bytes (a frame, 28 B5 2F FD, or a skippable frame, 5? 2A 4D 18),
// decompresses it, and passes any other stream through unchanged, pipes
// included. Frames that follow one another are read in turn and skippable
// frames passed over wherever they stand, as the zstd tool does. A frame
// after an index is read whole and decoded by one of a few workers, several
// at once, and checked against the index; any other frame is decoded as it
// is read. Memory stays bounded: a frame that needs a window above
// 2^zstd_window_log_max bytes is refused, not decoded.
#ifndef SKORVA_ZSTD_STREAM_H
#define SKORVA_ZSTD_STREAM_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

inline constexpr unsigned char zstd_magic[4] = {0x28, 0xb5, 0x2f, 0xfd};
// A skippable frame's magic is 0x184D2A50 to 0x184D2A5F, little-endian: a
// first byte 50 to 5F, then these three.
inline constexpr unsigned char zstd_skippable_magic[3] = {0x2a, 0x4d, 0x18};
inline constexpr int zstd_default_level = 3;
inline constexpr int zstd_min_level = 1;
inline constexpr int zstd_max_level = 22;
inline constexpr int zstd_window_log_max = 27; // 128 MiB, libzstd's own default

// The input bytes of each frame a compressing stream writes (the last one
// may hold fewer), and the most an index may announce for a frame to be
// decoded by a worker: an index that claims more is passed over.
inline constexpr size_t zstd_frame_size = size_t{4} << 20;
// A frame's index: a skippable frame of magic 0x184D2A5A, its length (12),
// the tag "skvf", then the compressed size of the frame that follows and its
// uncompressed size, each four bytes little-endian. A skippable frame of any
// other magic, length or tag is passed over as any other is.
inline constexpr unsigned char zstd_index_magic[4] = {0x5a, 0x2a, 0x4d, 0x18};
inline constexpr unsigned char zstd_index_tag[4] = {'s', 'k', 'v', 'f'};
inline constexpr size_t zstd_index_size = 20;
// The time slice a compressing worker asks for (request_time_slice), and
// the one that suits the threads feeding it (create's walk and pipeline).
inline constexpr uint64_t zstd_compress_slice = uint64_t{20} * 1000 * 1000;
inline constexpr uint64_t zstd_feed_slice = uint64_t{100} * 1000;
// Write the index of a frame of `compressed` bytes holding `content` bytes
// into the zstd_index_size bytes at `to`.
void zstd_put_index(unsigned char *to, uint32_t compressed, uint32_t content);

// True when the `len` bytes at `head` begin a zstd stream: a frame or a
// skippable frame (which parallel writers may put first).
bool zstd_stream_begins(const unsigned char *head, size_t len);

// True when ARCHIVE names a file that create compresses without being asked
// (it ends in ".zst").
bool zstd_archive_name(std::string_view archive);

// A stream that compresses everything written to it into `sink`, at `level`
// (zstd_min_level to zstd_max_level) on `workers` threads (0: the caller's
// thread alone). It holds the input of at most workers + 2 frames
// (zstd_frame_size bytes each) and at most 2 * workers + 1 frames made and
// not yet written (up to ZSTD_compressBound() of that each), beside one
// compression context per worker (or one for the caller).
//
// The stream is unbuffered, and should stay so: each write is copied once,
// into the frame it fills, so a buffer in front would only copy it twice.
//
// The stream takes `sink` over. fclose() of the stream ends the frame, writes
// it out, flushes `sink` and closes it (standard output is flushed and left
// open). fclose() returns EOF with errno set when anything failed: a write to
// `sink`, the compressor (EIO, or ENOMEM), the end of the frame, or closing
// `sink`. After a failed write every later write fails too, so an archive is
// never reported written while part of it is missing.
//
// Null with errno set when the compressor cannot be had; `sink` is then
// still the caller's.
FILE *zstd_compressing_stream(FILE *sink, int level, unsigned workers);

// The bytes of a stream that may be zstd-compressed. Reads the descriptor
// given to open(), which stays the caller's (never closed here).
//
// A compressed stream is decompressed ahead of the caller on a thread of its
// own (or, when no thread can be had, on the caller's), into a few pieces of
// zstd_piece_size bytes that pass between the two: memory stays bounded, and
// a failure reaches the caller only after every byte decoded before it. On a
// pipe, what is decoded is handed out before the thread waits for more input.
// Destroying the input stops the thread at once, even while it waits on a
// pipe that gives nothing.
class zstd_input {
  public:
    zstd_input();
    zstd_input(const zstd_input &) = delete;
    zstd_input &operator=(const zstd_input &) = delete;
    ~zstd_input();

    // Look at the first four bytes of `fd` to tell whether it is compressed.
    // On a seekable descriptor they are read in place (pread): when the
    // stream is not compressed, the descriptor's offset is where it was and
    // the caller may read and seek it directly. A compressed stream starts
    // being decompressed, ahead on its own thread unless `ahead` is false
    // (then on the caller's, as read). False when reading failed or the
    // decompressor cannot be had (failure() says why).
    bool open(int fd, bool ahead = true);
    // Before open(): decode frames after an index on up to `n` workers (0:
    // every frame as it is read). The default is the CPUs the process may
    // run on, at most zstd_default_decoders and at most the limit set by
    // zstd_limit_decoders(). At most n + 2 such frames are held at once,
    // each compressed and decoded.
    void set_decoders(unsigned n) { decoders_ = n; }
    bool compressed() const { return decoder_ != nullptr; }

    // Up to `size` bytes of the stream (decompressed when compressed()): the
    // count, 0 at its end, -1 when it failed. A compressed stream fails when
    // it is damaged, refused, or cut off inside a frame; once failed, every
    // later read fails too.
    ssize_t read(void *buf, size_t size);
    // Only when compressed(): the next decompressed bytes where they lie, in
    // *data, valid until the next call of read() or next_piece(). Their
    // count (at most zstd_piece_size), 0 at the end, -1 as read() fails.
    ssize_t next_piece(const unsigned char **data);

    // Why the stream failed, as the WHY of `skorva: ARCHIVE: WHY`; empty
    // while it has not.
    const std::string &failure() const { return failure_; }
    // The errno value of a failed read of the descriptor; 0 for any other
    // failure.
    int error() const { return errno_; }

    class decoder; // the decompressing side, in zstd_stream.cpp

  private:
    ssize_t read_fd(void *buf, size_t size);
    ssize_t fail_errno(int err);
    ssize_t fail(std::string why);
    ssize_t sticky_failure();

    int fd_ = -1;
    unsigned decoders_;
    std::unique_ptr<decoder> decoder_;
    const unsigned char *piece_ = nullptr; // the piece read() hands out
    size_t piece_pos_ = 0, piece_len_ = 0;
    unsigned char peeked_[4] = {};
    size_t peeked_len_ = 0, peeked_pos_ = 0; // peeked bytes still to hand out (pipes)
    bool fd_ended_ = false;                  // the descriptor gave its end while peeking
    std::string failure_;
    int errno_ = 0;
};

// The size of the pieces a compressed stream is decompressed into, and how
// many may wait decoded ahead of the reader (besides the one it reads).
inline constexpr size_t zstd_piece_size = size_t{1} << 20;
inline constexpr size_t zstd_pieces_ahead = 3;
inline constexpr unsigned zstd_default_decoders = 4;

// Lower the decoders of every zstd_input made from now on to at most `n`
// (at least 1): the command passes its --jobs, so that the memory of
// decoding follows it.
void zstd_limit_decoders(unsigned n);

// A standard I/O stream that reads `input`, which it borrows: `input` must
// outlive it. A failed read sets the stream's error indicator; input's
// failure() says why. Null with errno set when no stream can be had.
FILE *zstd_input_stream(zstd_input *input);

#endif
