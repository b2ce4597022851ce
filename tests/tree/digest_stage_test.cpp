// The parallel digest stage: verdicts in the order files were begun, every
// chunk passed on in order, memory within its pool, for files of every size
// around the buffer size, on one worker and on several.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "digest_stage.h"

namespace {

constexpr size_t buffer = 4096;

struct file_case {
    std::vector<uint8_t> data;
    skorva_cksum expected;
    digest_verdict want;
    size_t arrive; // bytes handed over (less than the size: cut)
};

// The checksum the library computes over a whole buffer, another path than
// the stage's incremental one.
skorva_cksum whole_cksum(const std::vector<uint8_t> &data, skorva_algorithm tag) {
    skorva_file f{};
    f.len.val = data.size();
    f.data = const_cast<uint8_t *>(data.data());
    skorva_init_cksum(&f, tag);
    return f.cksum;
}

std::vector<file_case> make_cases(unsigned seed) {
    std::mt19937 rng(seed);
    const size_t sizes[] = {0,
                            1,
                            100,
                            buffer - 1,
                            buffer,
                            buffer + 1,
                            2 * buffer,
                            3 * buffer + 7,
                            17,
                            buffer / 2,
                            buffer / 2 + 1,
                            9 * buffer + 1};
    const skorva_algorithm tags[] = {md5, sha1, sha256, skip};
    std::vector<file_case> cases;
    for (int round = 0; round < 6; round++) {
        for (const size_t size : sizes) {
            file_case c;
            c.data.resize(size);
            for (uint8_t &b : c.data)
                b = (uint8_t)rng();
            const skorva_algorithm tag = tags[rng() % 4];
            c.expected = whole_cksum(c.data, tag);
            c.want = digest_verdict::sound;
            c.arrive = size;
            const unsigned pick = rng() % 8;
            if (pick == 0 && tag != skip && size > 0) {
                c.expected.sum.sha256[0] ^= 1; // a digest that differs
                c.want = digest_verdict::differs;
            } else if (pick == 1 && size > 0) {
                c.arrive = rng() % size; // the archive ends inside the contents
                c.want = digest_verdict::cut;
            }
            cases.push_back(std::move(c));
        }
    }
    std::shuffle(cases.begin(), cases.end(), rng);
    return cases;
}

// What a sink saw of one file.
struct seen_file {
    std::vector<uint8_t> chunks;
    int done = 0;
    digest_verdict verdict{};
};

void sink_chunk(void *context, const uint8_t *data, size_t len) {
    auto *seen = static_cast<seen_file *>(context);
    seen->chunks.insert(seen->chunks.end(), data, data + len);
}

void sink_done(void *context, digest_verdict verdict) {
    auto *seen = static_cast<seen_file *>(context);
    seen->done++;
    seen->verdict = verdict;
}

struct stage_shape {
    unsigned workers;
    unsigned buffers;
};

class DigestStage : public ::testing::TestWithParam<stage_shape> {};

TEST_P(DigestStage, VerdictsInOrderAndChunksPassedOn) {
    const auto [workers, buffers] = GetParam();
    const std::vector<file_case> cases = make_cases(workers * 31 + buffers);
    std::vector<seen_file> seen(cases.size());
    std::vector<digest_verdict> got;
    {
        digest_stage stage(workers, buffer, buffers);
        for (size_t i = 0; i < cases.size(); i++) {
            const file_case &c = cases[i];
            size_t at = 0;
            const bool whole = stage.hand_file(
                c.expected, c.data.size(),
                [&](void *buf, size_t len) {
                    const size_t n = std::min(len, c.arrive - at);
                    memcpy(buf, c.data.data() + at, n);
                    at += n;
                    return n;
                },
                digest_sink{sink_chunk, sink_done, &seen[i]});
            EXPECT_EQ(whole, c.arrive == c.data.size()) << i;
            // Take what is ready as we go, as a consumer in archive order does.
            while (auto v = stage.poll())
                got.push_back(*v);
        }
        while (auto v = stage.wait())
            got.push_back(*v);
        EXPECT_EQ(stage.waiting(), 0u);
    }
    ASSERT_EQ(got.size(), cases.size());
    for (size_t i = 0; i < cases.size(); i++) {
        EXPECT_EQ(got[i], cases[i].want) << "file " << i << " of " << cases[i].data.size();
        EXPECT_EQ(seen[i].done, 1) << i;
        EXPECT_EQ(seen[i].verdict, cases[i].want) << i;
        const std::vector<uint8_t> arrived(cases[i].data.begin(),
                                           cases[i].data.begin() + (long)cases[i].arrive);
        EXPECT_EQ(seen[i].chunks, arrived) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, DigestStage,
                         ::testing::Values(stage_shape{1, 2}, stage_shape{1, 8}, stage_shape{3, 2},
                                           stage_shape{4, 10}, stage_shape{8, 3}));

// Many empty and tiny files: they share buffers, and none is lost when the
// stage is destroyed with verdicts still to come.
TEST(DigestStageSmall, ManyTinyFilesAndDestructionWithWorkInFlight) {
    std::atomic<int> done{0};
    auto count = [](void *context, digest_verdict v) {
        if (v == digest_verdict::sound)
            static_cast<std::atomic<int> *>(context)->fetch_add(1);
    };
    const std::vector<uint8_t> none;
    const skorva_cksum empty = whole_cksum(none, sha256);
    {
        digest_stage stage(4, buffer, 4);
        for (int i = 0; i < 20000; i++)
            stage.hand_file(
                empty, 0, [](void *, size_t) { return size_t{0}; },
                digest_sink{nullptr, count, &done});
    }
    EXPECT_EQ(done.load(), 20000);
}

// Chunks handed over one byte at a time still digest in order.
TEST(DigestStageSmall, ChunksOfAnySize) {
    std::vector<uint8_t> data(3 * buffer + 5);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (uint8_t)(i * 7);
    digest_stage stage(2, buffer, 2);
    stage.begin(whole_cksum(data, sha1), data.size());
    size_t at = 0;
    std::mt19937 rng(5);
    while (at < data.size()) {
        const size_t want = std::min<size_t>(1 + rng() % 50, data.size() - at);
        const std::span<uint8_t> room = stage.space(want);
        ASSERT_GE(room.size(), 1u);
        ASSERT_LE(room.size(), want);
        memcpy(room.data(), data.data() + at, room.size());
        stage.commit(room.size());
        at += room.size();
    }
    stage.end(true);
    EXPECT_EQ(stage.wait(), digest_verdict::sound);
    EXPECT_EQ(stage.wait(), std::nullopt);
}

// Files handed over by their place, among files handed over by their bytes:
// each is read by a worker with pread, and verdicts keep the order begun.
TEST(DigestStagePlace, ReadWhereTheyLie) {
    char path[] = "/tmp/skorva-stage-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    unlink(path);
    std::vector<uint8_t> data(5 * buffer + 123);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (uint8_t)(i * 13 + 1);
    ASSERT_EQ(write(fd, data.data(), data.size()), (ssize_t)data.size());
    const std::vector<uint8_t> part(data.begin() + 100, data.begin() + 100 + 3 * buffer);
    const skorva_cksum whole = whole_cksum(data, sha256), of_part = whole_cksum(part, md5);
    skorva_cksum wrong = whole;
    wrong.sum.sha256[31] ^= 0x80;

    seen_file seen;
    std::vector<digest_verdict> got;
    {
        digest_stage stage(3, buffer, 2);
        stage.hand_place(whole, fd, 0, data.size(), digest_sink{sink_chunk, sink_done, &seen});
        stage.hand_file(of_part, part.size(), [&, at = size_t{0}](void *buf, size_t len) mutable {
            memcpy(buf, part.data() + at, len);
            at += len;
            return len;
        });
        stage.hand_place(of_part, fd, 100, part.size());
        stage.hand_place(wrong, fd, 0, data.size());
        stage.hand_place(whole, fd, 1, data.size()); // one byte past the end of the file
        stage.hand_place(whole_cksum({}, sha1), fd, data.size(), 0);
        while (auto v = stage.wait())
            got.push_back(*v);
    }
    close(fd);
    const std::vector<digest_verdict> want = {digest_verdict::sound,      digest_verdict::sound,
                                              digest_verdict::sound,      digest_verdict::differs,
                                              digest_verdict::unreadable, digest_verdict::sound};
    EXPECT_EQ(got, want);
    EXPECT_EQ(seen.chunks, data);
    EXPECT_EQ(seen.done, 1);
}

} // namespace
