// FNV-1a-64 over byte ranges and strings: published test vectors and the
// properties that the two functions share or differ in.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "hmap.h"

namespace {

constexpr uint64_t offset_basis = 0xcbf29ce484222325;

struct vector_case {
    std::string input; // may hold zero bytes
    uint64_t hash;
};

// From the published FNV-1a 64-bit test vectors.
const vector_case published[] = {
    {"", 0xcbf29ce484222325},
    {"a", 0xaf63dc4c8601ec8c},
    {"b", 0xaf63df4c8601f1a5},
    {"c", 0xaf63de4c8601eff2},
    {"foobar", 0x85944171f73967e8},
    {"chongo was here!\n", 0x46810940eff5f915},
    {std::string("\0", 1), 0xaf63bd4c8601b7df},
    {std::string("\xff\x00\x00\x01", 4), 0x6961196491cc682d},
};

TEST(Fnv1a64, PublishedVectorsOverRanges) {
    for (const auto &c : published) {
        SCOPED_TRACE(testing::PrintToString(c.input));
        EXPECT_EQ(hash_fnv1a_64(c.input.data(), c.input.size()), c.hash);
    }
}

TEST(Fnv1a64, PublishedVectorsOverStrings) {
    for (const auto &c : published) {
        if (c.input.find('\0') != std::string::npos)
            continue;
        SCOPED_TRACE(c.input);
        EXPECT_EQ(hash_str_fnv1a_64(c.input.c_str()), c.hash);
    }
}

TEST(Fnv1a64, EmptyInputIsTheOffsetBasis) {
    EXPECT_EQ(hash_fnv1a_64(nullptr, 0), offset_basis);
    EXPECT_EQ(hash_str_fnv1a_64(""), offset_basis);
}

TEST(Fnv1a64, HighBytesCountAsUnsigned) {
    const unsigned char e9 = 0xe9;
    const char word[] = "\xe9";
    EXPECT_EQ(hash_str_fnv1a_64(word), hash_fnv1a_64(&e9, 1));
    EXPECT_EQ(hash_fnv1a_64(&e9, 1), (offset_basis ^ 0xe9) * 0x100000001b3);
}

TEST(Fnv1a64, ZeroBytesEndOnlyTheString) {
    const char ab0[] = {'a', 'b', '\0', 'c'};
    EXPECT_NE(hash_fnv1a_64(ab0, 2), hash_fnv1a_64(ab0, 3));
    EXPECT_EQ(hash_str_fnv1a_64(ab0), hash_fnv1a_64(ab0, 2));
}

TEST(Fnv1a64, OrderOfBytesMatters) {
    EXPECT_NE(hash_fnv1a_64("ab", 2), hash_fnv1a_64("ba", 2));
}

TEST(Fnv1a64, ReadsExactlyTheRange) {
    // A range inside a larger buffer hashes like the same bytes on their own.
    const std::string text = "xxfoobaryy";
    EXPECT_EQ(hash_fnv1a_64(text.data() + 2, 6), 0x85944171f73967e8u);
}

} // namespace
