// The heads digest with a thread of its own: the same digest as on the
// caller's thread and as sha256sum gives for the same bytes, over streams of
// heads small, large and few; a digest started again or given back while the
// thread still has batches in hand, and the record used again after.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "seal.h"

namespace {

using bytes = std::vector<uint8_t>;

constexpr uint8_t archive_signature[7] = {0x89, 's', 'k', 'o', 'r', 'v', 'a'};

// `count` pieces of pseudo-random bytes, each of 1 to `longest` bytes.
std::vector<bytes> pieces(size_t count, size_t longest, uint32_t seed) {
    std::vector<bytes> out;
    uint32_t x = seed;
    auto next = [&x] { return x = x * 1664525u + 1013904223u; };
    for (size_t i = 0; i < count; ++i) {
        bytes piece(1 + next() % longest);
        for (uint8_t &b : piece)
            b = (uint8_t)(next() >> 24);
        out.push_back(std::move(piece));
    }
    return out;
}

std::string hex(const uint8_t *data, size_t len) {
    std::string text;
    char two[3];
    for (size_t i = 0; i < len; ++i) {
        std::snprintf(two, sizeof two, "%02x", data[i]);
        text += two;
    }
    return text;
}

// What sha256sum says of the signature followed by every piece.
std::string sha256sum_of(const std::vector<bytes> &heads) {
    char path[] = "/tmp/heads_thread_test.XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    FILE *f = fdopen(fd, "wb");
    std::fwrite(archive_signature, 1, sizeof archive_signature, f);
    for (const bytes &piece : heads)
        std::fwrite(piece.data(), 1, piece.size(), f);
    std::fclose(f);
    FILE *p = popen(("sha256sum " + std::string(path)).c_str(), "r");
    char line[256] = {};
    EXPECT_NE(std::fgets(line, sizeof line, p), nullptr);
    pclose(p);
    unlink(path);
    return std::string(line, 64);
}

// The digest of the pieces fed in turn, on a thread of its own or not.
std::string fed(const std::vector<bytes> &heads, bool threaded) {
    skorva_heads h{};
    if (threaded) {
        EXPECT_EQ(skorva_heads_use_thread(&h), 0);
    }
    EXPECT_EQ(skorva_heads_start(&h), 0);
    for (const bytes &piece : heads)
        skorva_heads_update(&h, piece.data(), piece.size());
    skorva_seal seal;
    skorva_heads_finish(&h, &seal);
    skorva_heads_deinit(&h);
    return hex(seal.heads.sum.sha256, 32);
}

struct stream_case {
    const char *what;
    size_t count, longest;
};

// Small heads make many batches; pieces larger than a batch grow the buffer
// that takes them, which then goes round with the others; a few bytes never
// make a batch, so no thread is started.
constexpr stream_case streams[] = {
    {"many small heads", 40000, 120},
    {"heads larger than a batch", 24, 600000},
    {"a few heads", 10, 80},
    {"nothing but the signature", 0, 1},
};

TEST(HeadsThread, DigestsWhatTheCallersThreadAndSha256sumDigest) {
    for (const stream_case &c : streams) {
        SCOPED_TRACE(c.what);
        const std::vector<bytes> heads = pieces(c.count, c.longest, 7);
        const std::string expected = sha256sum_of(heads);
        EXPECT_EQ(fed(heads, false), expected);
        EXPECT_EQ(fed(heads, true), expected);
    }
}

TEST(HeadsThread, ChecksAgainstTheSealAndAgainAfterAStart) {
    const std::vector<bytes> heads = pieces(30000, 100, 11);
    skorva_seal seal{};
    seal.heads.tag = sha256;
    const std::string digest = sha256sum_of(heads);
    for (size_t i = 0; i < 32; ++i)
        seal.heads.sum.sha256[i] =
            (uint8_t)std::strtoul(digest.substr(2 * i, 2).c_str(), nullptr, 16);

    skorva_heads h{};
    ASSERT_EQ(skorva_heads_use_thread(&h), 0);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(skorva_heads_start(&h), 0);
        // A reading given up halfway, with batches still in the thread's hands.
        for (size_t i = 0; i < heads.size() / 2; ++i)
            skorva_heads_update(&h, heads[i].data(), heads[i].size());
        ASSERT_EQ(skorva_heads_start(&h), 0);
        for (const bytes &piece : heads)
            skorva_heads_update(&h, piece.data(), piece.size());
        EXPECT_EQ(skorva_heads_check(&h, &seal), 0);
        // One byte more than the seal covers.
        ASSERT_EQ(skorva_heads_start(&h), 0);
        for (const bytes &piece : heads)
            skorva_heads_update(&h, piece.data(), piece.size());
        skorva_heads_update(&h, "x", 1);
        EXPECT_EQ(skorva_heads_check(&h, &seal), 2);
    }
    skorva_heads_deinit(&h);
}

TEST(HeadsThread, GivenBackWithBatchesInFlightAndThenHoldsNothing) {
    const std::vector<bytes> heads = pieces(20000, 120, 13);
    skorva_heads h{};
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(skorva_heads_use_thread(&h), 0);
        ASSERT_EQ(skorva_heads_start(&h), 0);
        for (const bytes &piece : heads)
            skorva_heads_update(&h, piece.data(), piece.size());
        // Given back while the thread still has batches: one freed before the
        // thread is done with it, or never freed, fails under the sanitizers.
        skorva_heads_deinit(&h);
    }
    // Holding nothing, the record serves as a new one, and giving it back
    // again gives back nothing twice.
    ASSERT_EQ(skorva_heads_use_thread(&h), 0);
    ASSERT_EQ(skorva_heads_start(&h), 0);
    for (const bytes &piece : heads)
        skorva_heads_update(&h, piece.data(), piece.size());
    skorva_seal seal;
    skorva_heads_finish(&h, &seal);
    EXPECT_EQ(hex(seal.heads.sum.sha256, 32), sha256sum_of(heads));
    skorva_heads_deinit(&h);
    skorva_heads_deinit(&h);
}

} // namespace
