// The archive input's spans: the bytes read since a mark come back in one
// piece, whether they lie in the buffer or a refill, a seek or a read larger
// than the buffer passed them by; and as well when the archive is
// compressed, where they lie in the decoder's pieces.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "fault.h"
#include "input.h"
#include "zstd_stream.h"

namespace {

using namespace skorva_test;

constexpr size_t kib = 1024;
constexpr size_t buffer_size = 256 * kib; // the input's buffer

bytes sample(size_t size) {
    bytes data(size);
    uint32_t x = 12345;
    for (auto &b : data) {
        x = x * 1664525u + 1013904223u;
        b = (uint8_t)(x >> 24);
    }
    return data;
}

struct span_case {
    const char *what;
    uint64_t skipped;          // passed over before anything is read
    size_t before;             // then read before the mark
    std::vector<size_t> reads; // read after the mark
};

const span_case span_cases[] = {
    {"within the buffer", 0, 100, {40, 8, 2}},
    {"across a refill", 0, buffer_size - 10, {4, 8, 30}},
    {"marked with the buffer spent", 0, buffer_size, {50, 3}},
    {"through a read larger than the buffer", 0, buffer_size - 5, {400 * kib, 7}},
    {"across the small refills after a seek", 300 * kib, 16 * kib - 3, {2, 9, 40 * kib}},
    {"nothing read", 0, 77, {}},
    {"across two of the decoder's pieces", 0, zstd_piece_size - 10, {4, 8, 30}},
    {"through a read larger than a piece", 0, zstd_piece_size - 5, {zstd_piece_size + 9, 7}},
    {"marked with a piece spent", zstd_piece_size, 0, {50, 3}},
};

// Every case, on the plain file and on the compressed one.
std::vector<std::pair<span_case, std::string>> cases_on(const std::string &plain,
                                                        const std::string &compressed) {
    std::vector<std::pair<span_case, std::string>> all;
    for (const std::string &path : {plain, compressed})
        for (const span_case &c : span_cases)
            all.emplace_back(c, path);
    return all;
}

TEST(InputSpan, GivesTheBytesReadSinceTheMark) {
    const bytes data = sample(2 * zstd_piece_size + 300 * kib);
    temp_dir dir;
    const std::string plain = dir.file("archive"), compressed = dir.file("archive.zst");
    write_file(plain, data);
    ASSERT_EQ(system(("zstd -q -3 -c < '" + plain + "' > '" + compressed + "'").c_str()), 0);
    for (const auto &[c, path] : cases_on(plain, compressed)) {
        SCOPED_TRACE(std::string(c.what) + (path == plain ? ", plain" : ", compressed"));
        Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd.valid());
        struct stat st {};
        ASSERT_EQ(fstat(fd.get(), &st), 0);
        archive_input input(std::move(fd), st);
        ASSERT_TRUE(input.skip(c.skipped));
        bytes scratch(c.before + 1);
        ASSERT_EQ(input.read(scratch.data(), c.before), c.before);
        input.mark();
        size_t total = 0;
        for (size_t n : c.reads) {
            scratch.resize(n);
            ASSERT_EQ(input.read(scratch.data(), n), n);
            total += n;
        }
        size_t len = 1;
        const unsigned char *span = input.since_mark(&len);
        ASSERT_NE(span, nullptr);
        const size_t at = (size_t)c.skipped + c.before;
        ASSERT_EQ(len, total);
        EXPECT_TRUE(bytes(span, span + len) == bytes(data.begin() + at, data.begin() + at + total));
        // The span has ended: a second look, or a look after skipping, shows nothing.
        EXPECT_EQ(input.since_mark(&len), nullptr);
        input.mark();
        ASSERT_TRUE(input.skip(1));
        EXPECT_EQ(input.since_mark(&len), nullptr);
    }
}

} // namespace
