// The zstd layer of the archive stream, against the zstd command-line tool:
// what the compressing stream writes, the tool decodes to the same bytes, and
// what the tool (and pzstd) writes, the input decodes, skippable frames passed
// over; other bytes pass through as they are; damage, cuts and frames too
// large are failures with a reason.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fault.h"
#include "zstd_stream.h"

namespace {

using namespace skorva_test;

// Text-like runs (compressible) mixed with pseudo-random bytes, so that both
// compressed and raw blocks occur.
bytes sample(size_t size, uint32_t seed = 1) {
    bytes data(size);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; i++) {
        x = x * 1664525u + 1013904223u;
        data[i] = (i / 4096) % 3 == 0 ? (uint8_t)(x >> 24) : (uint8_t)("skorva tree "[i % 12]);
    }
    return data;
}

// Run a shell command (paths quoted by the caller); fails the test unless it exits 0.
void shell(const std::string &command) {
    ASSERT_EQ(system(command.c_str()), 0) << command;
}

// `data` through the compressing stream, written `chunk` bytes at a time.
bytes compress(const temp_dir &dir, const bytes &data, size_t chunk, int level = 3,
               unsigned workers = 2) {
    const std::string path = dir.file("ours.zst");
    FILE *sink = fopen(path.c_str(), "wb");
    EXPECT_NE(sink, nullptr);
    FILE *z = zstd_compressing_stream(sink, level, workers);
    EXPECT_NE(z, nullptr);
    for (size_t at = 0; at < data.size(); at += chunk) {
        const size_t n = std::min(chunk, data.size() - at);
        EXPECT_EQ(fwrite(data.data() + at, 1, n, z), n);
    }
    EXPECT_EQ(fclose(z), 0);
    return read_file(path);
}

// `data` through the zstd tool with `options`, read from standard input so
// that the frame carries no content size.
bytes tool_compress(const temp_dir &dir, const bytes &data, const std::string &options) {
    write_file(dir.file("plain"), data);
    shell("zstd -q -c " + options + " < '" + dir.file("plain") + "' > '" + dir.file("tool.zst") +
          "'");
    return read_file(dir.file("tool.zst"));
}

bytes tool_decompress(const temp_dir &dir, const bytes &compressed) {
    write_file(dir.file("in.zst"), compressed);
    shell("zstd -q -d -c < '" + dir.file("in.zst") + "' > '" + dir.file("out") + "'");
    return read_file(dir.file("out"));
}

// Everything an input gives, `chunk` bytes at a time, until its end or its
// failure (then `failed` is set and the read after it is checked to fail too).
bytes read_all(zstd_input &input, size_t chunk, bool *failed) {
    bytes got;
    std::vector<uint8_t> buf(chunk);
    *failed = false;
    for (;;) {
        const ssize_t n = input.read(buf.data(), chunk);
        if (n < 0) {
            *failed = true;
            EXPECT_EQ(input.read(buf.data(), chunk), -1) << "a failure is not sticky";
            return got;
        }
        if (n == 0)
            return got;
        got.insert(got.end(), buf.begin(), buf.begin() + n);
    }
}

// A descriptor that gives `data`: a file, or a pipe fed by cat(1).
class source {
  public:
    source(const temp_dir &dir, const bytes &data, bool pipe) {
        const std::string path = dir.file(pipe ? "piped" : "file");
        write_file(path, data);
        if (pipe) {
            pipe_ = popen(("cat '" + path + "'").c_str(), "r");
            fd_ = fileno(pipe_);
        } else {
            fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        }
    }
    ~source() {
        if (pipe_ != nullptr)
            pclose(pipe_);
        else
            close(fd_);
    }
    int fd() const { return fd_; }

  private:
    FILE *pipe_ = nullptr;
    int fd_ = -1;
};

struct decoded {
    bool opened;
    bool compressed;
    bool failed;
    bytes data;
    std::string failure;
};

// `ahead`: decompressed on the input's own thread, else on the caller's.
// `decoders`: the workers for frames after an index (-1: the default).
decoded decode(const temp_dir &dir, const bytes &stream, bool pipe, size_t chunk = 65536,
               bool ahead = true, int decoders = -1) {
    source src(dir, stream, pipe);
    zstd_input input;
    if (decoders >= 0)
        input.set_decoders((unsigned)decoders);
    decoded d{};
    d.opened = input.open(src.fd(), ahead);
    d.compressed = input.compressed();
    if (d.opened)
        d.data = read_all(input, chunk, &d.failed);
    d.failure = input.failure();
    return d;
}

// A skippable frame: magic 0x184D2A50 + `variant` (0 to 15), the size of
// `contents` in four bytes, little-endian, then `contents`.
bytes skippable(uint8_t variant, const bytes &contents) {
    bytes out{(uint8_t)(0x50 | variant), 0x2a, 0x4d, 0x18};
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back((uint8_t)(contents.size() >> shift));
    out.insert(out.end(), contents.begin(), contents.end());
    return out;
}

bytes joined(std::initializer_list<bytes> parts) {
    bytes out;
    for (const bytes &part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

uint32_t get_le32(const uint8_t *at) {
    return (uint32_t)at[0] | (uint32_t)at[1] << 8 | (uint32_t)at[2] << 16 | (uint32_t)at[3] << 24;
}

const size_t sizes[] = {0, 1, 5, 4096, 200'000, size_t{3} << 20};

TEST(ZstdStream, WritesWhatTheToolDecodes) {
    temp_dir dir;
    for (const size_t size : sizes) {
        const bytes data = sample(size, (uint32_t)size);
        for (const size_t chunk : {size_t{1}, size_t{4093}, size_t{1} << 22}) {
            if (chunk == 1 && size > 200'000)
                continue;
            for (const unsigned workers : {0u, 3u}) {
                SCOPED_TRACE("size " + std::to_string(size) + ", chunk " + std::to_string(chunk) +
                             ", workers " + std::to_string(workers));
                const bytes z = compress(dir, data, chunk, 3, workers);
                ASSERT_GE(z.size(), 4u);
                EXPECT_TRUE(std::equal(z.begin(), z.begin() + 4,
                                       size == 0 ? zstd_magic : zstd_index_magic));
                EXPECT_EQ(tool_decompress(dir, z), data);
                const decoded back = decode(dir, z, false, 7919);
                EXPECT_TRUE(back.compressed);
                EXPECT_FALSE(back.failed) << back.failure;
                EXPECT_EQ(back.data, data);
            }
        }
    }
}

// Frames are compressed apart, so every number of workers, and every size
// of the writes, makes the same bytes.
TEST(ZstdStream, SameBytesForEveryWorkerCount) {
    temp_dir dir;
    const bytes data = sample(zstd_frame_size * 5 + 123, 7); // more frames than workers
    const bytes first = compress(dir, data, 1 << 20, 1, 0);
    EXPECT_EQ(tool_decompress(dir, first), data);
    for (const unsigned workers : {1u, 2u, 8u})
        EXPECT_TRUE(compress(dir, data, 4093 * workers, 1, workers) == first)
            << workers << " workers";
}

TEST(ZstdStream, LevelsOutsideTheRangeAreRefused) {
    for (const int level : {0, -1, zstd_max_level + 1}) {
        FILE *sink = tmpfile();
        ASSERT_NE(sink, nullptr);
        errno = 0;
        EXPECT_EQ(zstd_compressing_stream(sink, level, 1), nullptr) << level;
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(fclose(sink), 0) << "the sink stays the caller's";
    }
}

// A sink that refuses every byte: the failure comes out of fclose(), whether
// the bytes were given to the sink before (a large archive) or only at the end.
TEST(ZstdStream, FailedWriteMakesTheCloseFail) {
    for (const size_t size : {size_t{10}, size_t{8} << 20}) {
        FILE *sink = fopen("/dev/full", "wb");
        ASSERT_NE(sink, nullptr);
        FILE *z = zstd_compressing_stream(sink, 1, 2);
        ASSERT_NE(z, nullptr);
        const bytes data = sample(size);
        fwrite(data.data(), 1, data.size(), z);
        errno = 0;
        EXPECT_EQ(fclose(z), EOF) << size;
        EXPECT_EQ(errno, ENOSPC) << size;
    }
}

TEST(ZstdStream, ClosesTheSink) {
    temp_dir dir;
    const size_t before = open_fd_count();
    FILE *sink = fopen(dir.file("x.zst").c_str(), "wb");
    FILE *z = zstd_compressing_stream(sink, 3, 2);
    ASSERT_NE(z, nullptr);
    ASSERT_EQ(fclose(z), 0);
    EXPECT_EQ(open_fd_count(), before);
    EXPECT_EQ(tool_decompress(dir, read_file(dir.file("x.zst"))), bytes{});
}

TEST(ZstdInput, ReadsWhatTheToolWrote) {
    temp_dir dir;
    const char *options[] = {"-1", "-19", "--no-check", "-T4 -3", "--ultra -22"};
    for (const size_t size : sizes) {
        const bytes data = sample(size, 3);
        for (const char *option : options) {
            const bytes z = tool_compress(dir, data, option);
            for (const bool pipe : {false, true}) {
                for (const size_t chunk : {size_t{1}, size_t{13}, size_t{1} << 16}) {
                    if (chunk == 1 && size > 4096)
                        continue;
                    SCOPED_TRACE("size " + std::to_string(size) + ", zstd " + option +
                                 (pipe ? ", pipe" : ", file") + ", chunk " + std::to_string(chunk));
                    const decoded d = decode(dir, z, pipe, chunk);
                    EXPECT_TRUE(d.opened);
                    EXPECT_TRUE(d.compressed);
                    EXPECT_FALSE(d.failed) << d.failure;
                    EXPECT_EQ(d.data, data);
                }
            }
        }
    }
}

TEST(ZstdInput, ReadsFramesOneAfterAnother) {
    temp_dir dir;
    const bytes a = sample(100'000, 1), b = sample(5, 2);
    bytes both = tool_compress(dir, a, "-3");
    const bytes second = compress(dir, b, 4096);
    both.insert(both.end(), second.begin(), second.end());
    bytes expected = a;
    expected.insert(expected.end(), b.begin(), b.end());
    for (const bool pipe : {false, true}) {
        const decoded d = decode(dir, both, pipe);
        EXPECT_FALSE(d.failed) << d.failure;
        EXPECT_EQ(d.data, expected);
    }
}

// Frames of different windows in turn: the decoder's ring grows for a frame
// whose window is larger, once the reader gave back what it held.
TEST(ZstdInput, ReadsFramesOfGrowingWindows) {
    temp_dir dir;
    const bytes a = sample(zstd_piece_size * 3 + 5, 1), b = sample(zstd_piece_size * 6, 2),
                c = sample(100, 3);
    const bytes z =
        joined({tool_compress(dir, a, "-3 --zstd=wlog=10"), tool_compress(dir, b, "-3 --long=24"),
                tool_compress(dir, c, "-3 --zstd=wlog=10")});
    for (const bool ahead : {true, false}) {
        for (const bool pipe : {false, true}) {
            for (const size_t chunk : {size_t{13}, size_t{1} << 16}) {
                SCOPED_TRACE(std::string(pipe ? "pipe" : "file") + ", chunk " +
                             std::to_string(chunk) + (ahead ? "" : ", on the caller's thread"));
                const decoded d = decode(dir, z, pipe, chunk, ahead);
                EXPECT_FALSE(d.failed) << d.failure;
                EXPECT_TRUE(d.data == joined({a, b, c}));
            }
        }
    }
}

// Skippable frames are passed over wherever they stand, first included, as
// the zstd tool passes over them.
TEST(ZstdInput, PassesOverSkippableFrames) {
    temp_dir dir;
    const bytes a = sample(100'000, 1), b = sample(5, 2);
    const bytes za = tool_compress(dir, a, "-3"), zb = compress(dir, b, 4096);
    const bytes note = skippable(0, {'n', 'o', 't', 'e'});
    const bytes none = skippable(15, {});
    const bytes large = skippable(7, sample(300'000, 3)); // more than one read of the input
    const struct {
        const char *what;
        bytes stream;
        bytes data;
    } cases[] = {
        {"one first", joined({note, za}), a},
        {"several first, the last magic among them", joined({none, note, large, za}), a},
        {"between frames", joined({za, large, zb}), joined({a, b})},
        {"after the last frame", joined({za, zb, note}), joined({a, b})},
        {"nothing but skippable frames", joined({note, none}), {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(tool_decompress(dir, c.stream), c.data);
        for (const bool pipe : {false, true}) {
            for (const size_t chunk : {size_t{13}, size_t{1} << 16}) {
                SCOPED_TRACE(std::string(pipe ? "pipe" : "file") + ", chunk " +
                             std::to_string(chunk));
                const decoded d = decode(dir, c.stream, pipe, chunk);
                EXPECT_TRUE(d.opened);
                EXPECT_TRUE(d.compressed);
                EXPECT_FALSE(d.failed) << d.failure;
                EXPECT_EQ(d.data, c.data);
            }
        }
    }
}

// pzstd puts a skippable frame (the size of the next frame) before each of
// its frames.
TEST(ZstdInput, ReadsWhatPzstdWrote) {
    temp_dir dir;
    const bytes data = sample(size_t{9} << 20, 5); // several frames of its own
    write_file(dir.file("plain"), data);
    shell("pzstd -q -p 4 -c < '" + dir.file("plain") + "' > '" + dir.file("p.zst") + "'");
    const bytes z = read_file(dir.file("p.zst"));
    ASSERT_GE(z.size(), 4u);
    ASSERT_EQ(z[0], 0x50) << "pzstd begins with a skippable frame";
    for (const bool pipe : {false, true}) {
        SCOPED_TRACE(pipe ? "pipe" : "file");
        const decoded d = decode(dir, z, pipe);
        EXPECT_TRUE(d.compressed);
        EXPECT_FALSE(d.failed) << d.failure;
        EXPECT_EQ(d.data, data);
    }
}

TEST(ZstdInput, PassesOtherBytesThrough) {
    temp_dir dir;
    const bytes starts[] = {
        {},
        {0x28},
        {0x28, 0xb5, 0x2f},       // the magic cut short
        {0x28, 0xb5, 0x2f, 0xfe}, // one bit off
        {0x50, 0x2a, 0x4d},       // a skippable frame's magic cut short
        {0x60, 0x2a, 0x4d, 0x18}, // a first byte past 5F
        {0x5f, 0x2a, 0x4d, 0x19}, // one bit off
        {'S', 'K', 'O', 'R', 'V', 'A'},
    };
    for (const bytes &start : starts) {
        bytes data = start;
        if (data.size() > 3) {
            const bytes tail = sample(100'000);
            data.insert(data.end(), tail.begin(), tail.end());
        }
        for (const bool pipe : {false, true}) {
            for (const size_t chunk : {size_t{1}, size_t{3}, size_t{1} << 16}) {
                SCOPED_TRACE(std::to_string(data.size()) + " bytes, " + (pipe ? "pipe" : "file") +
                             ", chunk " + std::to_string(chunk));
                const decoded d = decode(dir, data, pipe, chunk);
                EXPECT_TRUE(d.opened);
                EXPECT_FALSE(d.compressed);
                EXPECT_FALSE(d.failed) << d.failure;
                EXPECT_EQ(d.data, data);
            }
        }
    }
}

// On a file, telling leaves the offset alone: the caller may go on reading
// and seeking the descriptor itself.
TEST(ZstdInput, PeekLeavesAFileWhereItWas) {
    temp_dir dir;
    const bytes data = sample(1000);
    source src(dir, data, false);
    ASSERT_EQ(lseek(src.fd(), 10, SEEK_SET), 10);
    zstd_input input;
    ASSERT_TRUE(input.open(src.fd()));
    EXPECT_FALSE(input.compressed());
    EXPECT_EQ(lseek(src.fd(), 0, SEEK_CUR), 10);
    bool failed;
    EXPECT_EQ(read_all(input, 100, &failed), bytes(data.begin() + 10, data.end()));
}

// A frame header (no content size) with window descriptor `window` and one
// empty last block.
bytes frame_with_window(uint8_t window) {
    return {0x28, 0xb5, 0x2f, 0xfd, 0x00, window, 0x01, 0x00, 0x00};
}

struct damage_case {
    const char *what;
    bytes stream;
    const char *failure; // what failure() starts with
};

TEST(ZstdInput, DamageIsAFailureWithItsReason) {
    temp_dir dir;
    const bytes data = sample(300'000);
    const bytes z = tool_compress(dir, data, "-3");
    const auto cut = [&](size_t n) { return bytes(z.begin(), z.begin() + (long)n); };
    const auto flipped = [&](size_t at) {
        bytes b = z;
        b[at] ^= 0x40;
        return b;
    };
    bytes trailing = z;
    for (const char c : std::string("more"))
        trailing.push_back((uint8_t)c);

    const damage_case cases[] = {
        {"the magic alone", cut(4), "truncated zstd stream: "},
        {"cut in its header", cut(5), "truncated zstd stream: "},
        {"cut in half", cut(z.size() / 2), "truncated zstd stream: "},
        {"checksum missing", cut(z.size() - 4), "truncated zstd stream: "},
        {"checksum cut", cut(z.size() - 1), "truncated zstd stream: "},
        {"a byte changed inside", flipped(z.size() / 2), "damaged zstd stream: "},
        {"checksum changed", flipped(z.size() - 2),
         "damaged zstd stream: Restored data doesn't match checksum"},
        {"bytes after the frame", trailing, "damaged zstd stream: "},
        {"window of 2 GiB", frame_with_window(0xa8),
         "zstd frame refused: it needs a window of more than 128 MiB"},
        {"a skippable frame's size cut", bytes{0x50, 0x2a, 0x4d, 0x18, 0x10, 0x00},
         "truncated zstd stream: "},
        {"a skippable frame's bytes cut", bytes{0x5a, 0x2a, 0x4d, 0x18, 0x10, 0, 0, 0, 'x'},
         "truncated zstd stream: "},
        {"a skippable frame, then a frame cut", joined({skippable(0, {'x'}), cut(z.size() / 2)}),
         "truncated zstd stream: "},
    };
    for (const damage_case &c : cases) {
        for (const bool pipe : {false, true}) {
            for (const bool ahead : {true, false}) {
                SCOPED_TRACE(std::string(c.what) + (pipe ? ", pipe" : ", file") +
                             (ahead ? "" : ", on the caller's thread"));
                const decoded d = decode(dir, c.stream, pipe, 65536, ahead);
                EXPECT_TRUE(d.opened);
                EXPECT_TRUE(d.compressed);
                EXPECT_TRUE(d.failed);
                EXPECT_EQ(d.failure.rfind(c.failure, 0), 0u) << d.failure;
                EXPECT_LE(d.data.size(), data.size());
            }
        }
    }
}

// The largest window allowed is decoded (128 MiB, as libzstd's default).
TEST(ZstdInput, WindowAtTheLimitIsRead) {
    temp_dir dir;
    const decoded d = decode(dir, frame_with_window(0x88), true);
    EXPECT_TRUE(d.compressed);
    EXPECT_FALSE(d.failed) << d.failure;
    EXPECT_TRUE(d.data.empty());
}

TEST(ZstdInput, ReadFailureOfTheDescriptor) {
    zstd_input input;
    const int fd = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC); // read() gives EISDIR
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(input.open(fd));
    EXPECT_EQ(input.error(), EISDIR);
    EXPECT_EQ(input.failure(), std::string("read failed: ") + strerror(EISDIR));
    close(fd);
}

// Every byte decoded before the stream fails comes out before the failure,
// across several pieces: the same bytes the zstd tool writes before it gives
// up on a cut stream.
TEST(ZstdInput, HandsOutEveryByteDecodedBeforeAFailure) {
    temp_dir dir;
    const bytes data = sample(zstd_piece_size * (zstd_pieces_ahead + 4) + 1234, 7);
    const bytes z = tool_compress(dir, data, "-3");
    const bytes cut(z.begin(), z.begin() + (long)(z.size() * 2 / 3));
    write_file(dir.file("cut.zst"), cut);
    EXPECT_NE(system(("zstd -q -d -c < '" + dir.file("cut.zst") + "' > '" + dir.file("cut.out") +
                      "' 2>/dev/null")
                         .c_str()),
              0);
    const bytes tool_gave = read_file(dir.file("cut.out"));
    ASSERT_GT(tool_gave.size(), zstd_piece_size * zstd_pieces_ahead);
    for (const bool pipe : {false, true}) {
        for (const bool ahead : {true, false}) {
            SCOPED_TRACE(std::string(pipe ? "pipe" : "file") +
                         (ahead ? "" : ", on the caller's thread"));
            const decoded d = decode(dir, cut, pipe, 65536, ahead);
            EXPECT_TRUE(d.failed);
            EXPECT_EQ(d.failure.rfind("truncated zstd stream: ", 0), 0u) << d.failure;
            EXPECT_TRUE(d.data == tool_gave)
                << d.data.size() << " bytes, the tool " << tool_gave.size();
        }
    }
}

// Pieces taken in place and reads in between give the stream's bytes in
// order, whatever mix of the two a reader makes.
TEST(ZstdInput, PiecesAndReadsTakeTurns) {
    temp_dir dir;
    const bytes data = sample(zstd_piece_size * 5 + 77, 9);
    const bytes z = tool_compress(dir, data, "-3");
    source src(dir, z, true);
    zstd_input input;
    ASSERT_TRUE(input.open(src.fd()));
    bytes got;
    uint8_t buf[1000];
    for (int turn = 0;; turn++) {
        ssize_t n;
        if (turn % 3 == 0) {
            const unsigned char *piece = nullptr;
            n = input.next_piece(&piece);
            ASSERT_LE(n, (ssize_t)zstd_piece_size);
            if (n > 0)
                got.insert(got.end(), piece, piece + n);
        } else {
            n = input.read(buf, sizeof buf);
            if (n > 0)
                got.insert(got.end(), buf, buf + n);
        }
        ASSERT_GE(n, 0) << input.failure();
        if (n == 0)
            break;
    }
    EXPECT_TRUE(got == data);
}

// A pipe that gives a frame and then nothing, its writer still there: what
// was decoded reaches the reader without waiting for more, and destroying
// the input stops the decoder that waits for the pipe. Likewise on a file,
// where the decoder waits for room with most of the stream unread. A
// watchdog ends the pipe if either would hang.
TEST(ZstdInput, StopsWhenDestroyedEarly) {
    temp_dir dir;
    const bytes small = sample(300'000, 4);
    const bytes small_z = tool_compress(dir, small, "-3");
    const bytes large = sample(zstd_piece_size * (zstd_pieces_ahead + 6), 5);
    const bytes large_z = tool_compress(dir, large, "-3");
    for (const bool pipe : {true, false}) {
        SCOPED_TRACE(pipe ? "a pipe held open" : "a file mostly unread");
        int ends[2];
        ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
        std::atomic<bool> done{false}, fired{false};
        std::thread writer([&] {
            if (pipe && ::write(ends[1], small_z.data(), small_z.size()) != (ssize_t)small_z.size())
                ADD_FAILURE() << "the pipe took less than the frame";
            for (int i = 0; i < 600 && !done; i++)
                usleep(100'000);
            if (!done)
                fired = true;
            close(ends[1]);
        });
        // In a function of its own, so that a failed assertion still
        // reaches the join below.
        [&] {
            std::unique_ptr<source> file;
            if (!pipe)
                file = std::make_unique<source>(dir, large_z, false);
            zstd_input input;
            ASSERT_TRUE(input.open(pipe ? ends[0] : file->fd()));
            const bytes &data = pipe ? small : large;
            const size_t want = pipe ? small.size() : 10;
            bytes got(want);
            size_t have = 0;
            while (have < want) {
                const ssize_t n = input.read(got.data() + have, want - have);
                ASSERT_GT(n, 0) << input.failure();
                have += (size_t)n;
            }
            EXPECT_TRUE(got == bytes(data.begin(), data.begin() + (long)want));
            EXPECT_FALSE(fired) << "the decoded bytes waited for the pipe's end";
        }();
        EXPECT_FALSE(fired) << "destroying the input waited for the pipe's end";
        done = true;
        writer.join();
        close(ends[0]);
    }
}

TEST(ZstdInputStream, ReadsAndFailsAsTheInput) {
    temp_dir dir;
    const bytes data = sample(200'000);
    const bytes z = tool_compress(dir, data, "-3");
    for (const bool whole : {true, false}) {
        const bytes stream(z.begin(), whole ? z.end() : z.end() - 100);
        source src(dir, stream, true);
        zstd_input input;
        ASSERT_TRUE(input.open(src.fd()));
        FILE *f = zstd_input_stream(&input);
        ASSERT_NE(f, nullptr);
        bytes got(data.size() + 1);
        const size_t n = fread(got.data(), 1, got.size(), f);
        EXPECT_EQ(ferror(f) != 0, !whole);
        if (whole) {
            got.resize(n);
            EXPECT_EQ(got, data);
        } else {
            EXPECT_EQ(input.failure().rfind("truncated zstd stream: ", 0), 0u);
        }
        fclose(f);
    }
}

TEST(ZstdArchiveName, EndsInZst) {
    EXPECT_TRUE(zstd_archive_name("x.skorva.zst"));
    EXPECT_TRUE(zstd_archive_name("dir/a.zst"));
    EXPECT_FALSE(zstd_archive_name("a.zstd"));
    EXPECT_FALSE(zstd_archive_name("a.zst/b"));
    EXPECT_FALSE(zstd_archive_name("-"));
}

// A stream of frames after indexes, decoded by workers or in turn, from a
// file or a pipe, gives the bytes written, and a frame without an index
// between them (from the tool) is read in its place.
TEST(ZstdInput, ReadsIndexedFramesOnWorkers) {
    temp_dir dir;
    const bytes a = sample(zstd_frame_size * 3 + 999, 4), b = sample(70'000, 5);
    const bytes z =
        joined({compress(dir, a, 1 << 16), tool_compress(dir, b, "-3"), compress(dir, a, 1 << 16)});
    for (const int decoders : {0, 1, 4}) {
        for (const bool pipe : {false, true}) {
            for (const bool ahead : {true, false}) {
                SCOPED_TRACE(std::to_string(decoders) + " decoders" + (pipe ? ", pipe" : "") +
                             (ahead ? "" : ", on the caller's thread"));
                const decoded d = decode(dir, z, pipe, 1 << 16, ahead, decoders);
                EXPECT_FALSE(d.failed) << d.failure;
                EXPECT_TRUE(d.data == joined({a, b, a}));
            }
        }
    }
}

// An index is the archive's own word about the frame after it, and a
// hostile archive may lie in it: sizes that do not hold are damage, found
// after every byte before them; a claim no worker takes on (too large, or
// not an index of ours) is passed over and the frame read as it is.
TEST(ZstdInput, IndexesAreHeldToTheirFrames) {
    temp_dir dir;
    const bytes data = sample(zstd_frame_size + 5000, 6);
    const bytes z = compress(dir, data, 1 << 16);
    // The second index lies after the first frame.
    const size_t second = zstd_index_size + get_le32(z.data() + 12);
    ASSERT_TRUE(
        std::equal(z.begin() + (long)second, z.begin() + (long)second + 4, zstd_index_magic));
    const uint32_t frame2 = get_le32(z.data() + second + 12);
    struct lie {
        const char *what;
        size_t field;        // offset in the index: 12 compressed, 16 content, 8 the tag
        uint32_t value;      // what it is set to
        const char *failure; // null: the frame is read as it is
    };
    const char *damaged = "damaged zstd stream: a frame does not match the sizes before it";
    const char *truncated = "truncated zstd stream: it ends inside a frame";
    const lie lies[] = {
        {"compressed size one short", 12, frame2 - 1, damaged},
        {"compressed size one over the end", 12, frame2 + 1, truncated},
        {"content size one short", 16, 4999, damaged},
        {"content size one over", 16, 5001, damaged},
        {"content size beyond a frame's", 16, (uint32_t)zstd_frame_size + 1, nullptr},
        {"content size zero", 16, 0, nullptr},
        {"compressed size beyond any frame's", 12, 0xffffffffu, nullptr},
        {"another tag", 8, 0x78787878u, nullptr},
    };
    for (const lie &l : lies) {
        bytes bad = z;
        for (size_t b = 0; b < 4; b++)
            bad[second + l.field + b] = (uint8_t)(l.value >> (8 * b));
        for (const bool pipe : {false, true}) {
            SCOPED_TRACE(std::string(l.what) + (pipe ? ", pipe" : ", file"));
            const decoded d = decode(dir, bad, pipe, 1 << 16, true, 2);
            EXPECT_EQ(d.failed, l.failure != nullptr) << d.failure;
            if (l.failure != nullptr) {
                EXPECT_EQ(d.failure, l.failure);
                EXPECT_TRUE(d.data == bytes(data.begin(), data.begin() + zstd_frame_size))
                    << "the first frame is read whole before the damage";
            } else {
                EXPECT_TRUE(d.data == data);
            }
        }
    }
}

// Cut inside a frame after its index, or inside an index: truncated.
TEST(ZstdInput, CutIndexedFramesAreTruncated) {
    temp_dir dir;
    const bytes z = compress(dir, sample(zstd_frame_size * 2, 8), 1 << 16);
    const size_t second = zstd_index_size + get_le32(z.data() + 12);
    for (const size_t keep : {second + 10, second + zstd_index_size + 100, z.size() - 1}) {
        for (const bool pipe : {false, true}) {
            const decoded d = decode(dir, bytes(z.begin(), z.begin() + (long)keep), pipe);
            EXPECT_TRUE(d.failed) << keep;
            EXPECT_EQ(d.failure, "truncated zstd stream: it ends inside a frame") << keep;
        }
    }
}

size_t thread_count() {
    size_t n = 0;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)entry;
        n++;
    }
    return n;
}

// The command's --jobs lowers the decoding workers of every input opened
// after it (never below one, never above the default's four): the threads
// of an input open on indexed frames are its reading thread and those.
TEST(ZstdInput, DecodersFollowTheLimit) {
    temp_dir dir;
    // More frames than the input holds ahead, so that its reading thread
    // waits, alive, while the threads are counted.
    const bytes z = compress(dir, sample(zstd_frame_size * 8, 9), 1 << 16);
    cpu_set_t set;
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    const size_t cpus = (size_t)CPU_COUNT(&set);
    for (const unsigned limit : {1u, 2u, 64u}) {
        zstd_limit_decoders(limit);
        source src(dir, z, false);
        const size_t before = thread_count();
        zstd_input input;
        ASSERT_TRUE(input.open(src.fd()));
        const size_t expected = std::min<size_t>({limit, 4, cpus});
        EXPECT_EQ(thread_count() - before, 1 + expected) << "limit " << limit;
        bool failed = false;
        EXPECT_EQ(read_all(input, 1 << 16, &failed).size(), zstd_frame_size * 8);
        EXPECT_FALSE(failed) << input.failure();
    }
    zstd_limit_decoders(zstd_default_decoders);
}

} // namespace
