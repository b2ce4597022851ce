// Name and device records: golden images, cut points, loaded names that are
// exactly their length, and memory that cannot be had.
#include <gtest/gtest.h>

#include <sys/sysmacros.h>

#include <cstdlib>
#include <cstring>

#include "fault.h"
#include "skorva.h"

namespace {

using namespace skorva_test;

// It is not from malloc, so freeing it would be an error, and its address cannot equal that of a
// new heap block.
char marker[1]; // a name pointer that no failed load may replace or free

// The copy comes from malloc because skorva_filename_deinit will free it. The final zero is needed
// as skorva_filename_init is given no length and must find the end itself.
char *heap_string(std::string_view s) {
    char *p = static_cast<char *>(std::malloc(s.size() + 1));
    std::memcpy(p, s.data(), s.size());
    p[s.size()] = '\0';
    return p;
}

// Devices ----------------------------------------------------------------------

TEST(Device, StoreGivesImage) {
    // 42 is 0x2a and 69 is 0x45. The major number comes first, each as four bytes with the low
    // byte first.
    const skorva_device dev{{42}, {69}};
    auto s = mem_stream::writer();
    EXPECT_EQ(skorva_try_put_device(s.get(), &dev), 0);
    EXPECT_EQ(to_hex(s.written()), "2a 00 00 00 45 00 00 00");
}

TEST(Device, LoadGivesNumbers) {
    auto s = mem_stream::reader(hex("2a 00 00 00 45 00 00 00 7e"));
    skorva_device dev{{0}, {0}};
    EXPECT_EQ(skorva_try_get_device(s.get(), &dev), 0);
    EXPECT_EQ(dev.major.val, 42u);
    EXPECT_EQ(dev.minor.val, 69u);
    EXPECT_EQ(std::fgetc(s.get()), 0x7e);
}

TEST(Device, ShortStoreAtEveryCut) {
    // All eight bytes differ, so a prefix shows exactly which bytes were written and in what
    // order.
    const skorva_device dev{{0x01020304}, {0xa0b0c0d0}};
    const bytes image = hex("04 03 02 01 d0 c0 b0 a0");
    for (std::size_t k = 0; k < image.size(); ++k) {
        SCOPED_TRACE(k);
        auto s = mem_stream::writer(k);
        EXPECT_EQ(skorva_try_put_device(s.get(), &dev), 1);
        EXPECT_EQ(s.written(), bytes(image.begin(), image.begin() + k));
        // At k = 2 the major is cut short, and trying the minor anyway would raise the count to 2.
        // At k = 6 the one refusal belongs to the minor.
        EXPECT_EQ(s.refusals(), 1u) << "no write after a short one";
    }
}

// Members hold what arrived; the minor is not read after a short major.
// (An ended stream is asked again only if the second read is made.)
TEST(Device, ShortLoadAtEveryCut) {
    const bytes image = hex("04 03 02 01 d0 c0 b0 a0");
    for (at_limit end : {at_limit::eof, at_limit::error}) {
        for (std::size_t k = 0; k < image.size(); ++k) {
            SCOPED_TRACE(k);
            auto s = mem_stream::reader(image, k, end);
            skorva_device dev;
            // 0xee occurs nowhere in the image, so a byte the load did not reach can be told from
            // one that arrived.
            std::memset(&dev, 0xee, sizeof dev);
            EXPECT_EQ(skorva_try_get_device(s.get(), &dev), 1);
            EXPECT_EQ(s.refusals(), 1u) << "no read after a short one";
            bytes want(8, 0xee);
            // At k = 5 this gives 04 03 02 01 d0 ee ee ee: a whole major and one byte of the
            // minor.
            std::copy(image.begin(), image.begin() + k, want.begin());
            // Comparing raw memory with the image relies on the record being two adjacent 32-bit
            // numbers, in stream order and host byte order.
            auto *got = reinterpret_cast<const uint8_t *>(&dev);
            EXPECT_EQ(to_hex(bytes(got, got + 8)), to_hex(want));
        }
    }
}

TEST(Device, InitSplitsThePlatformNumber) {
    const struct {
        // glibc splits both numbers inside dev_t: 12 low bits of the major and 8 of the minor lie
        // apart from their upper bits. The last row has zeros in both low parts, so it passes only
        // if the upper parts are put back.
        unsigned major, minor;
    } rows[] = {{0, 0}, {1, 3}, {8, 17}, {259, 65536}, {4095, 0xfffff}, {0xfffff000u, 0xfff00u}};
    for (const auto &r : rows) {
        SCOPED_TRACE(std::to_string(r.major) + ":" + std::to_string(r.minor));
        // Both members start at 7, a value no row uses, so a member left unset would fail even in
        // the row of zeros.
        skorva_device dev{{7}, {7}};
        skorva_device_init(makedev(r.major, r.minor), &dev);
        EXPECT_EQ(dev.major.val, r.major);
        EXPECT_EQ(dev.minor.val, r.minor);
    }
}

// Names -----------------------------------------------------------------------

TEST(Name, InitTakesOverTheString) {
    char *s = heap_string("abc");
    skorva_filename name{{9}, nullptr};
    skorva_filename_init(s, &name);
    EXPECT_EQ(name.len.val, 3);
    // The pointer is the same one, so no copy was made and the record now owns the string. The
    // caller must not free it.
    EXPECT_EQ(name.name, s);
    alloc_window w;
    skorva_filename_deinit(&name); // frees the string: nothing leaks under ASan
    // A record with a null name may be released too.
    skorva_filename none{{0}, nullptr};
    skorva_filename_deinit(&none);
}

struct name_case {
    const char *label;
    // Compared by length, since a loaded name has no final zero.
    std::string text;
    const char *image;
};

// The count is in bytes, not characters: the third text is c3 a9 (one letter in UTF-8), a slash
// and ff, so its count is 4. The byte ff is not valid UTF-8 and must still pass unchanged.
const name_case names[] = {
    {"abc", "abc", "03 00 61 62 63"},
    {"empty", "", "00 00"},
    {"bytes above 0x7f", "\xc3\xa9/\xff", "04 00 c3 a9 2f ff"},
};

TEST(Name, StoreGivesImage) {
    for (const auto &c : names) {
        SCOPED_TRACE(c.label);
        skorva_filename name{};
        skorva_filename_init(heap_string(c.text), &name);
        auto s = mem_stream::writer();
        EXPECT_EQ(skorva_store_filename(s.get(), &name), 0);
        EXPECT_EQ(to_hex(s.written()), to_hex(hex(c.image)));
        skorva_filename_deinit(&name);
    }
}

// A loaded name is a buffer of exactly len bytes, with no terminator.
TEST(Name, LoadGivesExactBuffer) {
    for (const auto &c : names) {
        SCOPED_TRACE(c.label);
        bytes data = hex(c.image);
        data.push_back(0x7e);
        auto s = mem_stream::reader(data);
        skorva_filename name{{0}, nullptr};
        // Opened after the test's own data is built, so the block counts below concern the load.
        alloc_window w;
        EXPECT_EQ(skorva_load_filename(s.get(), &name), 0);
        EXPECT_EQ(name.len.val, c.text.size());
        // For an empty name the pointer may be null or not, so neither it nor the block count is
        // checked here.
        if (!c.text.empty()) {
            ASSERT_NE(name.name, nullptr);
            EXPECT_EQ(std::string(name.name, name.len.val), c.text);
            EXPECT_EQ(w.stats().live_blocks, 1u);
            EXPECT_EQ(w.stats().live_bytes, c.text.size()) << "buffer is exactly the name";
        }
        EXPECT_EQ(std::fgetc(s.get()), 0x7e);
        // Release comes before the last count, which must fall back to 0 for the empty name as
        // well.
        skorva_filename_deinit(&name);
        EXPECT_EQ(w.stats().live_blocks, 0u);
    }
}

TEST(Name, ShortStoreAtEveryCut) {
    skorva_filename name{};
    skorva_filename_init(heap_string("abc"), &name);
    const bytes image = hex("03 00 61 62 63");
    for (std::size_t k = 0; k < image.size(); ++k) {
        SCOPED_TRACE(k);
        auto s = mem_stream::writer(k);
        // A name cut short gives 2, whether the cut lies in the count or in the text. Devices give
        // 1 for the same event.
        EXPECT_EQ(skorva_store_filename(s.get(), &name), 2);
        EXPECT_EQ(s.written(), bytes(image.begin(), image.begin() + k));
    }
    skorva_filename_deinit(&name);
}

// Before the count: record untouched. After it: len set, no buffer acquired.
TEST(Name, ShortLoadAtEveryCut) {
    // The count 0a 00 announces ten letters, so the image is twelve bytes long and each k below 12
    // is a short load.
    const bytes image = hex("0a 00 61 62 63 64 65 66 67 68 69 6a");
    for (at_limit end : {at_limit::eof, at_limit::error}) {
        for (std::size_t k = 0; k < image.size(); ++k) {
            SCOPED_TRACE(k);
            auto s = mem_stream::reader(image, k, end);
            skorva_filename name{{0x5a5a}, marker};
            alloc_window w;
            EXPECT_EQ(skorva_load_filename(s.get(), &name), 2);
            EXPECT_EQ(name.name, marker);
            // At k = 1 the byte 0a has arrived, yet len still holds 0x5a5a: half a count must not
            // reach the record. From k = 2 on, len is 10 although the text is incomplete.
            EXPECT_EQ(name.len.val, k < 2 ? 0x5a5a : 10);
            EXPECT_EQ(w.stats().live_blocks, 0u);
        }
    }
}

TEST(Name, LoadWithoutMemory) {
    auto s = mem_stream::reader(hex("03 00 61 62 63"));
    skorva_filename name{{0x5a5a}, marker};
    alloc_window w(1, fail_mode::from_then);
    // Lack of memory has its own result, -1, distinct from the 2 of a short stream.
    EXPECT_EQ(skorva_load_filename(s.get(), &name), -1);
    // After this failure len is the new count while name is still the old pointer, so the two do
    // not belong together and the record must not be used as a name.
    EXPECT_EQ(name.len.val, 3);
    EXPECT_EQ(name.name, marker);
    EXPECT_EQ(w.stats().live_blocks, 0u);
}

// A count of 0 needs no bytes: with every allocation failing it still loads.
TEST(Name, LoadEmptyNeedsNoMemory) {
    auto s = mem_stream::reader(hex("00 00"));
    // The name starts as null rather than marker because this record is passed to deinit, which
    // would free it.
    skorva_filename name{{0x5a5a}, nullptr};
    alloc_window w(1, fail_mode::from_then);
    EXPECT_EQ(skorva_load_filename(s.get(), &name), 0);
    EXPECT_EQ(name.len.val, 0);
    skorva_filename_deinit(&name);
    EXPECT_EQ(w.stats().live_blocks, 0u);
}

TEST(Name, LongestNameRoundTrip) {
    // 65535 is the largest count that two bytes can hold, stored as ff ff.
    std::string text(65535, '\0');
    for (std::size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char>('a' + i % 26);
    // A capital occurs nowhere else in the text, so a lost or shifted last byte is noticed. The
    // pattern alone would put 'o' here.
    text[65534] = 'Z';
    skorva_filename name{};
    skorva_filename_init(heap_string(text), &name);
    EXPECT_EQ(name.len.val, 65535);
    auto s = mem_stream::writer();
    EXPECT_EQ(skorva_store_filename(s.get(), &name), 0);
    skorva_filename_deinit(&name);
    ASSERT_EQ(s.written().size(), 2u + 65535u);
    EXPECT_EQ(s.written()[0], 0xff);
    EXPECT_EQ(s.written()[1], 0xff);

    auto r = mem_stream::reader(s.written());
    skorva_filename back{{0}, nullptr};
    alloc_window w;
    EXPECT_EQ(skorva_load_filename(r.get(), &back), 0);
    // The length must be right before a string is built from it, or the next line could read
    // outside the buffer.
    ASSERT_EQ(back.len.val, 65535);
    EXPECT_EQ(std::string(back.name, back.len.val), text);
    EXPECT_EQ(w.stats().live_bytes, 65535u);
    skorva_filename_deinit(&back);
}

// A string too long for the length field: whatever is stored, the writer
// never reads past the string and the record stays self-consistent.
TEST(Name, OverlongStringNeverOverreads) {
    // 70000 does not fit in 16 bits. Capping would give 65535 and reduction modulo 65536 would
    // give 4464. The test accepts either, as long as record and stream agree.
    const std::string text(70000, 'q');
    skorva_filename name{};
    skorva_filename_init(heap_string(text), &name);
    auto s = mem_stream::writer();
    EXPECT_EQ(skorva_store_filename(s.get(), &name), 0);
    ASSERT_GE(s.written().size(), 2u);
    // The count is rebuilt from the stream, low byte first, to compare it with len and with the
    // number of bytes that follow.
    const std::size_t stored = s.written()[0] | s.written()[1] << 8;
    EXPECT_EQ(stored, name.len.val);
    EXPECT_EQ(s.written().size(), 2 + stored);
    skorva_filename_deinit(&name);
}

} // namespace
