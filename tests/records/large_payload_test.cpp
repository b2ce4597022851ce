// A payload of more than 2^31 bytes: read from a sparse file, written to a
// file, read back whole. Then the same payload cut one byte short, whose
// diagnostic must print both counts whole.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "fault.h"
#include "skorva.h"

namespace {

using namespace skorva_test;

constexpr uint64_t size = (1ull << 31) + 17;

// Marker bytes at the ends and around the 2^31 boundary of a sparse file.
const struct {
    uint64_t at;
    uint8_t value;
} markers[] = {{0, 0x11}, {(1ull << 31) - 1, 0x22}, {1ull << 31, 0x33}, {size - 1, 0x44}};

TEST(LargePayload, AboveTwoGigabytesRoundTrip) {
    temp_dir dir;
    const std::string in = dir.file("sparse");
    const std::string out = dir.file("payload");
    {
        int fd = open(in.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
        for (const auto &m : markers)
            ASSERT_EQ(pwrite(fd, &m.value, 1, static_cast<off_t>(m.at)), 1);
        close(fd);
    }

    // Read the file whole and write it as a payload.
    {
        skorva_file f{};
        ASSERT_EQ(skorva_file_init(in.c_str(), &f, sha1), 0);
        ASSERT_EQ(f.len.val, size);
        for (const auto &m : markers)
            ASSERT_EQ(f.data[m.at], m.value) << m.at;
        const std::string want = tool_digest("sha1sum", in);
        ASSERT_FALSE(want.empty()) << "sha1sum could not run";
        EXPECT_EQ(to_hex(bytes(f.cksum.sum.sha1, f.cksum.sum.sha1 + 20)), to_hex(hex(want)));
        FILE *w = std::fopen(out.c_str(), "w");
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(skorva_store_file(w, &f), 0);
        ASSERT_EQ(std::fclose(w), 0);
        skorva_file_deinit(&f);
    }
    ASSERT_EQ(std::filesystem::file_size(out), 8 + 1 + 20 + size);

    // Read it back and compare with the input, piece by piece.
    {
        FILE *r = std::fopen(out.c_str(), "r");
        ASSERT_NE(r, nullptr);
        skorva_file g{};
        ASSERT_EQ(skorva_load_file(r, &g), 0);
        std::fclose(r);
        ASSERT_EQ(g.len.val, size);
        ASSERT_EQ(g.cksum.tag, sha1);
        FILE *orig = std::fopen(in.c_str(), "r");
        ASSERT_NE(orig, nullptr);
        std::vector<uint8_t> chunk(1 << 24);
        uint64_t at = 0;
        std::size_t n;
        while ((n = std::fread(chunk.data(), 1, chunk.size(), orig)) > 0) {
            ASSERT_EQ(std::memcmp(g.data + at, chunk.data(), n), 0) << "near offset " << at;
            at += n;
        }
        std::fclose(orig);
        EXPECT_EQ(at, size);
        skorva_file_deinit(&g);
    }

    // One content byte short: more than 2^31 bytes arrive, and both counts
    // print whole.
    ASSERT_EQ(truncate(out.c_str(), static_cast<off_t>(8 + 1 + 20 + size - 1)), 0);
    {
        FILE *r = std::fopen(out.c_str(), "r");
        ASSERT_NE(r, nullptr);
        skorva_file g{};
        stderr_capture err;
        EXPECT_EQ(skorva_load_file(r, &g), 1);
        EXPECT_EQ(err.text(), "Error reading file:\n    length: 2147483664\n"
                              "    expected: 2147483665\n");
        EXPECT_EQ(g.data, nullptr);
        std::fclose(r);
    }
}

} // namespace
