// The test support itself: streams stop at exactly k bytes, the allocator
// fails exactly the k-th call (also inside libskorva.a) and counts live blocks.
#include "fault.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "skorva.h"

namespace {

using namespace skorva_test;

TEST(MemStream, WriterAcceptsExactlyLimitThenRefuses) {
    const bytes seven = hex("89 73 6b 6f 72 76 61");
    for (std::size_t k = 0; k <= 9; ++k) {
        SCOPED_TRACE(k);
        auto s = mem_stream::writer(k);
        std::size_t want = std::min<std::size_t>(k, 7);
        EXPECT_EQ(std::fwrite(seven.data(), 1, 7, s.get()), want);
        EXPECT_EQ(s.written(), bytes(seven.begin(), seven.begin() + want));
        // The second write gets whatever the first left over. At k = 9 the first takes 7 and this
        // one 2 of 3; at k = 7 or less nothing is left and it takes 0.
        EXPECT_EQ(std::fwrite(seven.data(), 1, 3, s.get()), std::min<std::size_t>(3, k - want));
    }
}

TEST(MemStream, ReaderDeliversExactlyLimitThenEndsOrFails) {
    for (at_limit end : {at_limit::eof, at_limit::error}) {
        // k = 6 is past the 5-byte source, so the loop also covers a limit that never comes into
        // play.
        for (std::size_t k = 0; k <= 6; ++k) {
            SCOPED_TRACE(k);
            auto s = mem_stream::reader(hex("01 02 03 04 05"), k, end);
            uint8_t buf[8] = {};
            std::size_t want = std::min<std::size_t>(k, 5);
            // Asking for 8 bytes, more than the source ever holds, makes this call run into the
            // end at every k, so a short count is expected even when k is 5 or 6.
            EXPECT_EQ(std::fread(buf, 1, 8, s.get()), want);
            EXPECT_EQ(s.delivered(), want);
            EXPECT_EQ(std::fread(buf, 1, 1, s.get()), 0u);
            EXPECT_TRUE(end == at_limit::eof ? std::feof(s.get()) : std::ferror(s.get()));
        }
    }
}

TEST(MemStream, ReaderReadsInPieces) {
    // Three bytes read two at a time: the second read is short, and the 9 left in b[1] shows that
    // nothing was written past the byte delivered.
    auto s = mem_stream::reader(hex("2c 01 ff"));
    uint8_t a[2], b[2] = {9, 9};
    EXPECT_EQ(std::fread(a, 1, 2, s.get()), 2u);
    EXPECT_EQ(std::fread(b, 1, 2, s.get()), 1u);
    EXPECT_EQ(b[0], 0xff);
    EXPECT_EQ(b[1], 9);
}

TEST(Hex, RoundTrip) {
    EXPECT_EQ(hex("2C 01 ff"), (bytes{0x2c, 0x01, 0xff}));
    EXPECT_EQ(to_hex({0x2c, 0x01, 0xff}), "2c 01 ff");
    EXPECT_TRUE(hex("").empty());
}

TEST(FailingAllocator, FailsTheKthCallOnly) {
    // volatile keeps the compiler from dropping malloc/free pairs whose results it could otherwise
    // treat as unused.
    void *volatile p[4];
    {
        alloc_window w(3);
        p[0] = std::malloc(10);
        p[1] = std::calloc(2, 5);
        p[2] = std::malloc(10);
        p[3] = std::malloc(7);
        EXPECT_NE(p[0], nullptr);
        EXPECT_NE(p[1], nullptr);
        EXPECT_EQ(p[2], nullptr);
        EXPECT_NE(p[3], nullptr);
        EXPECT_EQ(w.stats().calls, 4u);
        EXPECT_EQ(w.stats().failures, 1u);
        EXPECT_EQ(w.stats().live_blocks, 3u);
        // 10 + 2 * 5 + 7 = 27. The failed third call counts in calls but adds no block and no
        // bytes.
        EXPECT_EQ(w.stats().live_bytes, 27u);
        // Free inside the window, since blocks are no longer untracked once it ends. The null p[2]
        // is ignored by the tracker and by free.
        for (void *q : p)
            std::free(q);
        EXPECT_EQ(w.stats().live_blocks, 0u);
        EXPECT_EQ(w.stats().live_bytes, 0u);
    }
    void *volatile after = std::malloc(1); // disarmed: nothing fails
    EXPECT_NE(after, nullptr);
    std::free(after);
}

TEST(FailingAllocator, FromThenFailsEveryLaterCall) {
    alloc_window w(2, fail_mode::from_then);
    void *volatile a = std::malloc(1);
    void *volatile b = std::malloc(1);
    // realloc of a null pointer is an allocation call as well: it is the third here, and from_then
    // fails it like the second.
    void *volatile c = std::realloc(nullptr, 1);
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(c, nullptr);
    std::free(a);
    EXPECT_EQ(w.stats().live_blocks, 0u);
}

TEST(FailingAllocator, HugeRequestReturnsNull) {
    // With fail_at 0 no failure is injected, so the null must come from the real allocator turning
    // the size down.
    alloc_window w;
    void *volatile p = std::malloc(std::numeric_limits<std::size_t>::max() / 2);
    EXPECT_EQ(p, nullptr);
}

// The wrapping reaches into libskorva.a: a name record that needs a buffer
// gets none when the first allocation fails.
TEST(FailingAllocator, ReachesTheLibrary) {
    auto s = mem_stream::reader(hex("03 00 61 62 63"));
    skorva_filename name{{0}, nullptr};
    // Armed after the stream is set up, so that the window covers just the library call and the
    // checks after it.
    alloc_window w(1);
    EXPECT_EQ(skorva_load_filename(s.get(), &name), -1);
    // One call in total shows that the library did not try another allocation after the failure.
    EXPECT_EQ(w.stats().calls, 1u);
    EXPECT_EQ(w.stats().failures, 1u);
    EXPECT_EQ(w.stats().live_blocks, 0u);
}

TEST(Files, TempDirWriteRead) {
    std::string kept;
    {
        temp_dir dir;
        // Kept outside the block so that the path can still be checked once dir is destroyed.
        kept = dir.file("a");
        write_file(kept, hex("00 01 02"));
        EXPECT_EQ(read_file(kept), hex("00 01 02"));
        // Writing no bytes must still truncate the three already there.
        write_file(kept, {});
        EXPECT_TRUE(read_file(kept).empty());
    }
    EXPECT_FALSE(std::filesystem::exists(kept));
}

TEST(Files, StderrCapture) {
    stderr_capture cap;
    std::fprintf(stderr, "line %d\n", 1);
    EXPECT_EQ(cap.text(), "line 1\n");
}

// The digest of a tool that ran, and nothing from one that did not (missing,
// or failing on a file that is not there), so no check passes unchecked.
TEST(Files, ToolDigestOnlyFromAToolThatRan) {
    temp_dir dir;
    write_file(dir.file("abc"), {'a', 'b', 'c'});
    EXPECT_EQ(tool_digest("sha256sum", dir.file("abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // This tool does start, but exits with a failure status; the next one cannot be run at all.
    // Both must give an empty result.
    EXPECT_EQ(tool_digest("sha256sum", dir.file("missing")), "");
    EXPECT_EQ(tool_digest("no-such-tool-anywhere", dir.file("abc")), "");
}

} // namespace
