// The writing thread's side of the compressing stream: what an archive's
// writer pays to hand its bytes to the compressor, beside the one copy into a
// frame that no writer avoids. Records of a 128-byte head and a 6 KiB file (a
// source tree) and chunks of 1 MiB (large files) go to the stream at level 1
// on four workers, over /dev/null, as they are or through a 4 MiB stdio
// buffer set in front (a copy more); the baseline copies the same writes into
// as many frame buffers as the stream holds inputs, in turn. The benchmarks'
// CPU time is the writing thread's alone (the workers compress beside it), so
// the gap to the baseline is the stream's own cost to the writer: its calls
// and the hand-over of frames.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "zstd_stream.h"

namespace {

struct shape {
    size_t head, body; // the bytes of each of the two writes of a record
};
constexpr shape shapes[] = {{128, 6 << 10}, {0, 1 << 20}};

// Text-like bytes, so that the workers keep up at level 1.
std::vector<char> text(size_t n) {
    static const char words[] = "int main(void) { return skorva_tree(argc, argv); }\n";
    std::vector<char> out(n);
    for (size_t i = 0; i < n; i++)
        out[i] = words[i % (sizeof words - 1)];
    return out;
}

void through_stream(benchmark::State &state) {
    const shape s = shapes[state.range(0)];
    const bool buffered = state.range(1) != 0;
    const std::vector<char> head = text(s.head), body = text(s.body);
    FILE *sink = fopen("/dev/null", "wb");
    FILE *z = sink != nullptr ? zstd_compressing_stream(sink, 1, 4) : nullptr;
    if (z == nullptr) {
        state.SkipWithError("no compressing stream");
        if (sink != nullptr)
            fclose(sink);
        return;
    }
    std::vector<char> buffer(buffered ? size_t{4} << 20 : 0);
    if (buffered)
        setvbuf(z, buffer.data(), _IOFBF, buffer.size());
    for (auto _ : state) {
        if ((s.head > 0 && fwrite(head.data(), 1, s.head, z) != s.head) ||
            fwrite(body.data(), 1, s.body, z) != s.body) {
            state.SkipWithError("a write failed");
            break;
        }
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * (s.head + s.body)));
    fclose(z);
}

void into_frame_bare(benchmark::State &state) {
    const shape s = shapes[state.range(0)];
    const std::vector<char> head = text(s.head), body = text(s.body);
    std::vector<std::vector<char>> frames(4 + 2, std::vector<char>(zstd_frame_size));
    size_t at = 0, which = 0;
    for (auto _ : state) {
        if (at + s.head + s.body > zstd_frame_size) {
            at = 0;
            which = (which + 1) % frames.size();
        }
        char *frame = frames[which].data();
        memcpy(frame + at, head.data(), s.head);
        memcpy(frame + at + s.head, body.data(), s.body);
        at += s.head + s.body;
        benchmark::DoNotOptimize(frame);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * (s.head + s.body)));
}

} // namespace

// shape 0: records of a head and a small file; shape 1: chunks of 1 MiB.
// buffered 1: a stdio buffer in front of the stream.
BENCHMARK(through_stream)->ArgNames({"shape", "buffered"})->ArgsProduct({{0, 1}, {0, 1}});
BENCHMARK(into_frame_bare)->ArgName("shape")->Arg(0)->Arg(1);
