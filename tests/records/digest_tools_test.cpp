// The digests of real files agree with md5sum, sha1sum and sha256sum.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>

#include "fault.h"
#include "skorva.h"

namespace {

using namespace skorva_test;

// A fixed seed gives the same bytes on every run, so a failure can be repeated. Each byte is the
// low 8 bits of one generator value.
bytes random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    bytes out(n);
    for (auto &b : out)
        b = static_cast<uint8_t>(gen());
    return out;
}

TEST(DigestTools, AgreeOnRealFiles) {
    const struct {
        skorva_algorithm algorithm;
        const char *tool;
        std::size_t size;
    } tools[] = {{md5, "md5sum", 16}, {sha1, "sha1sum", 20}, {sha256, "sha256sum", 32}};
    // Sizes around the 64-byte block and its padding boundary, and a large one.
    const std::size_t sizes[] = {0, 1, 55, 56, 63, 64, 65, 119, 120, 1000, (1u << 20) + 3};
    temp_dir dir;
    for (std::size_t n : sizes) {
        const std::string path = dir.file("f" + std::to_string(n));
        // The size is also the seed, so files of different sizes do not simply begin alike.
        write_file(path, random_bytes(n, static_cast<unsigned>(n)));
        for (const auto &t : tools) {
            SCOPED_TRACE(std::string(t.tool) + " of " + std::to_string(n) + " bytes");
            const std::string want = tool_digest(t.tool, path);
            // Without this stop, a tool that is not installed would look like a wrong digest.
            ASSERT_FALSE(want.empty()) << t.tool << " could not run";
            skorva_file f{};
            // The library reads the same file by path, so its reading is tested along with the
            // digest.
            ASSERT_EQ(skorva_file_init(path.c_str(), &f, t.algorithm), 0);
            EXPECT_EQ(f.len.val, n);
            EXPECT_EQ(to_hex(bytes(f.cksum.sum.sha256, f.cksum.sum.sha256 + t.size)),
                      to_hex(hex(want)));
            // Init runs again for each tool, and each result owns its own buffer.
            skorva_file_deinit(&f);
        }
    }
}

} // namespace
