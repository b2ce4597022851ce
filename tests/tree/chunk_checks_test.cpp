// The checks of a file's second reading against its first: fed on any
// threads while the chunks go to a writer, they agree exactly when the
// second reading is the first, wherever a byte differs (first, last, inside
// a segment of several chunks), and the writer gets every chunk in order
// either way. Run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "chunk_checks.h"
#include "chunk_queue.h"
#include "digest.h"

namespace {

std::vector<uint8_t> contents(size_t size) {
    std::vector<uint8_t> v(size);
    uint32_t x = 12345;
    for (uint8_t &b : v) {
        x = x * 1103515245 + 12345;
        b = (uint8_t)(x >> 16);
    }
    return v;
}

struct outcome {
    bool agrees;
    std::vector<uint8_t> sent;
    skorva_cksum head;
    size_t segments;
};

// The first pass over `first`, then `second` read again into a queue of
// `buffers` chunks, sent by a writer thread and checked by `helpers` threads
// besides the reader, which checks while no buffer is free, as create does.
outcome read_twice(const std::vector<uint8_t> &first, const std::vector<uint8_t> &second,
                   size_t chunk, unsigned helpers, size_t buffers = 8) {
    chunk_checks checks(first.size(), chunk);
    Digest running;
    EXPECT_EQ(skorva_digest_start(running.get(), sha256), 0);
    for (size_t at = 0; at < first.size(); at += chunk) {
        EXPECT_TRUE(checks.mark(*running.get(), at));
        skorva_digest_update(running.get(), first.data() + at, std::min(chunk, first.size() - at));
    }
    outcome o{};
    checks.finish_first(*running.get(), &o.head);
    o.segments = checks.segments();

    chunk_queue queue(buffers, chunk);
    std::thread writer([&] {
        size_t i, n;
        while (queue.next(i, n)) {
            o.sent.insert(o.sent.end(), queue.data(i), queue.data(i) + n);
            queue.release(i);
        }
    });
    std::atomic<bool> stop{false};
    std::vector<std::thread> helping;
    for (unsigned h = 0; h < helpers; h++)
        helping.emplace_back([&] {
            while (!stop)
                if (!checks.check_one())
                    std::this_thread::yield();
        });
    for (size_t at = 0; at < second.size(); at += chunk) {
        long i = queue.try_acquire();
        while (i == chunk_queue::none_free && checks.check_one())
            i = queue.try_acquire();
        if (i == chunk_queue::none_free)
            i = queue.acquire();
        EXPECT_GE(i, 0);
        const size_t len = std::min(chunk, second.size() - at);
        std::copy_n(second.data() + at, len, queue.data((size_t)i));
        queue.publish((size_t)i, len, 1);
        checks.add(queue, (size_t)i, at, len);
    }
    o.agrees = checks.settle();
    queue.end();
    writer.join();
    stop = true;
    for (std::thread &t : helping)
        t.join();
    return o;
}

TEST(ChunkChecks, AgreeExactlyWhenTheSecondReadingIsTheFirst) {
    constexpr size_t chunk = 64;
    const struct {
        const char *what;
        size_t size;
        long changed_at; // -1: nothing changes
        size_t segments;
    } cases[] = {
        {"unchanged", 10 * chunk, -1, 10},
        {"unchanged, a short last chunk", 10 * chunk + 7, -1, 11},
        {"one chunk", 5, -1, 1},
        {"the first byte", 10 * chunk + 7, 0, 11},
        {"the last byte of a chunk", 10 * chunk + 7, 4 * chunk - 1, 11},
        {"the last byte", 10 * chunk + 7, 10 * chunk + 6, 11},
        // 3000 chunks: segments of three, the change inside one's middle chunk.
        {"unchanged, segments of three chunks", 3000 * chunk, -1, 1000},
        {"a segment's middle chunk", 3000 * chunk, 1501 * chunk + 9, 1000},
        {"the very last chunk", 3000 * chunk + 1, 3000 * chunk, 1001},
    };
    for (const auto &c : cases) {
        for (const unsigned helpers : {0u, 3u}) {
            SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(helpers) + " helpers");
            const std::vector<uint8_t> first = contents(c.size);
            std::vector<uint8_t> second = first;
            if (c.changed_at >= 0)
                second[(size_t)c.changed_at] ^= 0x10;
            const outcome o = read_twice(first, second, chunk, helpers);
            EXPECT_EQ(o.agrees, c.changed_at < 0);
            EXPECT_EQ(o.sent, second) << "every chunk sent, in order";
            EXPECT_EQ(o.segments, c.segments);
            EXPECT_LE(o.segments, chunk_checks::most_segments);
            skorva_cksum whole{};
            skorva_digest d{};
            ASSERT_EQ(skorva_digest_start(&d, sha256), 0);
            skorva_digest_update(&d, first.data(), first.size());
            skorva_digest_finish(&d, &whole);
            skorva_digest_deinit(&d);
            EXPECT_EQ(std::memcmp(o.head.sum.sha256, whole.sum.sha256, 32), 0)
                << "the first pass's digest is the whole file's";
        }
    }
}

// A writer that gives up leaves chunks added and not fed: dropped, they go
// back to the queue without being fed.
TEST(ChunkChecks, DroppedChunksGoBackToTheQueue) {
    constexpr size_t chunk = 16, buffers = 4;
    const std::vector<uint8_t> data = contents(buffers * chunk);
    chunk_checks checks(data.size(), chunk);
    Digest running;
    ASSERT_EQ(skorva_digest_start(running.get(), sha256), 0);
    for (size_t at = 0; at < data.size(); at += chunk) {
        ASSERT_TRUE(checks.mark(*running.get(), at));
        skorva_digest_update(running.get(), data.data() + at, chunk);
    }
    skorva_cksum head;
    checks.finish_first(*running.get(), &head);
    chunk_queue queue(buffers, chunk);
    for (size_t at = 0; at < data.size(); at += chunk) {
        const long i = queue.try_acquire();
        ASSERT_GE(i, 0);
        queue.publish((size_t)i, chunk, 1);
        checks.add(queue, (size_t)i, at, chunk);
    }
    size_t i, n;
    for (size_t k = 0; k < buffers; k++) {
        ASSERT_TRUE(queue.next(i, n));
        queue.release(i); // written: still held for its check
    }
    EXPECT_EQ(queue.try_acquire(), chunk_queue::none_free);
    checks.drop();
    for (size_t k = 0; k < buffers; k++)
        EXPECT_GE(queue.try_acquire(), 0);
    EXPECT_FALSE(checks.check_one());
}

} // namespace
