// Fixed-width integers: golden images, and every cut point of a short
// transfer in both directions.
#include <gtest/gtest.h>

#include <cstring>

#include "bytes.h"
#include "fault.h"

namespace {

using namespace skorva_test;

// One integer width behind a common face: values travel as uint64_t.
struct width_ops {
    const char *name;
    // Bytes in the stream, which is also what put and get return after a full transfer.
    std::size_t width;
    int (*put)(FILE *, uint64_t);
    // Read into a record that held `before`; return the result, leave the
    // record's value in *after.
    int (*get)(FILE *, uint64_t before, uint64_t *after);
};

// Put and Get are template arguments, so the lambdas capture nothing and can convert to the plain
// function pointers that width_ops holds.
template <typename R, auto Put, auto Get> constexpr width_ops make_ops(const char *name) {
    return {name, sizeof(R),
            [](FILE *f, uint64_t v) {
                R n{static_cast<decltype(R::val)>(v)};
                return Put(f, &n);
            },
            [](FILE *f, uint64_t before, uint64_t *after) {
                // The cast keeps the low bytes of `before`: a u16 given 0x5a5a5a5a5a5a5a5a starts
                // as 0x5a5a.
                R n{static_cast<decltype(R::val)>(before)};
                // The value is copied out whatever the result, so a short read shows what it left
                // in the record.
                int r = Get(f, &n);
                *after = n.val;
                return r;
            }};
}

// The cases keep pointers to these three tables, which is why they are objects at namespace scope.
constexpr width_ops w16 = make_ops<u16, try_put_u16, try_get_u16>("u16");
constexpr width_ops w32 = make_ops<u32, try_put_u32, try_get_u32>("u32");
constexpr width_ops w64 = make_ops<u64, try_put_u64, try_get_u64>("u64");

// The image lists the low byte first: 300 is 0x012c, so it is stored as 2c 01.
struct int_case {
    const width_ops *ops;
    uint64_t value;
    const char *image;
};

// Each width has its top bit alone and all bits set, which would expose sign extension.
// 0x0102030405060708 has eight different bytes, so any two exchanged would show.
const int_case cases[] = {
    {&w16, 300, "2c 01"},
    {&w16, 0, "00 00"},
    {&w16, 65535, "ff ff"},
    {&w16, 0x8000, "00 80"},
    {&w32, 123456, "40 e2 01 00"},
    {&w32, 0x80000000u, "00 00 00 80"},
    {&w32, 0xffffffffu, "ff ff ff ff"},
    {&w64, 1234567890, "d2 02 96 49 00 00 00 00"},
    {&w64, 1ull << 63, "00 00 00 00 00 00 00 80"},
    {&w64, 0x0102030405060708ull, "08 07 06 05 04 03 02 01"},
    {&w64, ~0ull, "ff ff ff ff ff ff ff ff"},
};

std::string case_name(const int_case &c) {
    return std::string(c.ops->name) + " " + std::to_string(c.value);
}

// The value a record that held `before` holds after the first k bytes of
// `image` were read into it: those bytes from its start, the rest as before.
uint64_t partly_read(uint64_t before, const bytes &image, std::size_t k) {
    // Eight bytes hold the widest image, so the copy of k bytes fits for each case.
    uint8_t b[8];
    std::memcpy(b, &before, 8);
    // With `before` all a5, image 2c 01 and k = 1, the buffer becomes 2c a5 a5 and so on. On a
    // little-endian host its low 16 bits are then 0xa52c.
    std::memcpy(b, image.data(), k);
    uint64_t v;
    std::memcpy(&v, b, 8);
    return v;
}

uint64_t mask(std::size_t width) {
    // Shifting a 64-bit value by 64 is undefined, so width 8 is a case of its own. Width 2 gives
    // (1 << 16) - 1, or 0xffff.
    return width == 8 ? ~0ull : (1ull << (8 * width)) - 1;
}

TEST(Integers, WriteGivesImage) {
    for (const auto &c : cases) {
        SCOPED_TRACE(case_name(c));
        auto s = mem_stream::writer();
        EXPECT_EQ(c.ops->put(s.get(), c.value), static_cast<int>(c.ops->width));
        EXPECT_EQ(to_hex(s.written()), to_hex(hex(c.image)));
    }
}

TEST(Integers, ReadGivesValue) {
    for (const auto &c : cases) {
        SCOPED_TRACE(case_name(c));
        auto s = mem_stream::reader(hex(c.image));
        uint64_t got = 0;
        // The record starts with 0x5a in each byte, so a byte the load failed to set would appear
        // in the value, even when 0 is expected.
        EXPECT_EQ(c.ops->get(s.get(), 0x5a5a5a5a5a5a5a5aull, &got), static_cast<int>(c.ops->width));
        EXPECT_EQ(got, c.value);
    }
}

TEST(Integers, ShortWriteAtEveryCut) {
    for (const auto &c : cases) {
        const bytes image = hex(c.image);
        // k runs up to and including the full size, so the last round is a complete transfer and
        // the same count rule covers both.
        for (std::size_t k = 0; k <= image.size(); ++k) {
            SCOPED_TRACE(case_name(c) + " accepting " + std::to_string(k));
            auto s = mem_stream::writer(k);
            // A short write is reported as the number of bytes accepted, not as an error code: a
            // u32 cut at 3 returns 3.
            EXPECT_EQ(c.ops->put(s.get(), c.value), static_cast<int>(k));
            EXPECT_EQ(s.written(), bytes(image.begin(), image.begin() + k));
        }
    }
}

TEST(Integers, ShortReadAtEveryCut) {
    const uint64_t before = 0xa5a5a5a5a5a5a5a5ull;
    for (at_limit end : {at_limit::eof, at_limit::error}) {
        for (const auto &c : cases) {
            const bytes image = hex(c.image);
            for (std::size_t k = 0; k <= image.size(); ++k) {
                SCOPED_TRACE(case_name(c) + " delivering " + std::to_string(k) +
                             (end == at_limit::eof ? " then end" : " then error"));
                auto s = mem_stream::reader(image, k, end);
                uint64_t got = 0;
                // The count is the same whether the stream ended or failed, so it does not tell
                // the two apart.
                EXPECT_EQ(c.ops->get(s.get(), before, &got), static_cast<int>(k));
                // partly_read works on eight bytes, while a narrower record kept just the low
                // bytes of `before`. The mask drops the rest before comparing.
                EXPECT_EQ(got, partly_read(before, image, k) & mask(image.size()));
            }
        }
    }
}

// A load takes exactly its width: the next byte is still in the stream.
TEST(Integers, ReadTakesOnlyItsWidth) {
    for (const auto &c : cases) {
        SCOPED_TRACE(case_name(c));
        bytes image = hex(c.image);
        // An extra byte that must survive the load. A load that took too much would leave fgetc
        // with EOF.
        image.push_back(0x7e);
        auto s = mem_stream::reader(image);
        uint64_t got = 0;
        EXPECT_EQ(c.ops->get(s.get(), 0, &got), static_cast<int>(c.ops->width));
        EXPECT_EQ(std::fgetc(s.get()), 0x7e);
    }
}

TEST(Integers, ConsecutiveIntegersAbut) {
    // The sizes 4, 2 and 8 would bring padding in a struct. Here they must give exactly 14 bytes.
    auto s = mem_stream::writer();
    const u32 a{123456};
    const u16 b{300};
    const u64 c{1234567890};
    EXPECT_EQ(try_put_u32(s.get(), &a), 4);
    EXPECT_EQ(try_put_u16(s.get(), &b), 2);
    EXPECT_EQ(try_put_u64(s.get(), &c), 8);
    EXPECT_EQ(to_hex(s.written()), "40 e2 01 00 2c 01 d2 02 96 49 00 00 00 00");
    EXPECT_EQ(a.val, 123456u); // a store leaves its record as it was
    EXPECT_EQ(b.val, 300u);

    // Nothing in the stream marks where an integer starts or how wide it is, so the loads must
    // follow the order and widths of the stores.
    auto r = mem_stream::reader(s.written());
    u32 ra{0};
    u16 rb{0};
    u64 rc{0};
    EXPECT_EQ(try_get_u32(r.get(), &ra), 4);
    EXPECT_EQ(try_get_u16(r.get(), &rb), 2);
    EXPECT_EQ(try_get_u64(r.get(), &rc), 8);
    EXPECT_EQ(ra.val, 123456u);
    EXPECT_EQ(rb.val, 300u);
    EXPECT_EQ(rc.val, 1234567890u);
}

// A real file opened for reading refuses the write.
TEST(Integers, WriteToReadOnlyFileTransfersNothing) {
    temp_dir dir;
    const std::string path = dir.file("ro");
    // Opening with "r" needs an existing file, and an empty one lets the last check show that
    // nothing was added.
    write_file(path, {});
    FILE *f = std::fopen(path.c_str(), "r");
    ASSERT_NE(f, nullptr);
    const u64 n{1};
    EXPECT_EQ(try_put_u64(f, &n), 0);
    // Closing flushes whatever the stream might still hold, so the file is examined after it.
    std::fclose(f);
    EXPECT_TRUE(read_file(path).empty());
}

} // namespace
