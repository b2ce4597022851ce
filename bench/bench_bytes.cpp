// Integer put and get per call, on a memory stream and on /dev/null, beside
// the bare fwrite/fread that each of them makes. The gap between the two is
// what the library adds to one integer; the rest is stdio's per-call cost.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "bytes.h"

namespace {

constexpr size_t stream_bytes = 1 << 20;

// One integer type with its library put and get, so each benchmark below is
// written once for all three widths.
template <typename Int, int (*Put)(FILE *, const Int *), int (*Get)(FILE *, Int *)> struct width {
    using type = Int;
    static int put(FILE *s, const Int *n) { return Put(s, n); }
    static int get(FILE *s, Int *n) { return Get(s, n); }
};
using w16 = width<u16, try_put_u16, try_get_u16>;
using w32 = width<u32, try_put_u32, try_get_u32>;
using w64 = width<u64, try_put_u64, try_get_u64>;

// A fixed-size memory stream that the loop rewinds before it fills, so every
// call lands in stdio's buffer path and none hits the end.
struct mem_stream {
    std::vector<char> buf = std::vector<char>(stream_bytes, 7);
    FILE *f;
    explicit mem_stream(const char *mode) : f(fmemopen(buf.data(), buf.size(), mode)) {}
    ~mem_stream() { fclose(f); }
    mem_stream(const mem_stream &) = delete;
    mem_stream &operator=(const mem_stream &) = delete;
};

template <typename W, bool Bare> void put_mem(benchmark::State &state) {
    mem_stream m("w");
    typename W::type n{};
    const size_t per_pass = stream_bytes / sizeof n - 1;
    size_t left = per_pass;
    for (auto _ : state) {
        int r = Bare ? (int)fwrite(&n.val, 1, sizeof n.val, m.f) : W::put(m.f, &n);
        benchmark::DoNotOptimize(r);
        if (--left == 0) {
            rewind(m.f);
            left = per_pass;
        }
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)sizeof n);
}

template <typename W, bool Bare> void get_mem(benchmark::State &state) {
    mem_stream m("r");
    typename W::type n{};
    const size_t per_pass = stream_bytes / sizeof n;
    size_t left = per_pass;
    for (auto _ : state) {
        int r = Bare ? (int)fread(&n.val, 1, sizeof n.val, m.f) : W::get(m.f, &n);
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(n);
        if (--left == 0) {
            rewind(m.f);
            left = per_pass;
        }
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)sizeof n);
}

// /dev/null: stdio's buffer fills and is written with one syscall per 4 KiB.
template <typename W, bool Bare> void put_devnull(benchmark::State &state) {
    FILE *f = fopen("/dev/null", "w");
    typename W::type n{};
    for (auto _ : state) {
        int r = Bare ? (int)fwrite(&n.val, 1, sizeof n.val, f) : W::put(f, &n);
        benchmark::DoNotOptimize(r);
    }
    fclose(f);
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)sizeof n);
}

} // namespace

BENCHMARK(put_mem<w16, false>)->Name("int/put_u16/mem");
BENCHMARK(put_mem<w16, true>)->Name("int/put_u16/mem/bare_fwrite");
BENCHMARK(put_mem<w32, false>)->Name("int/put_u32/mem");
BENCHMARK(put_mem<w32, true>)->Name("int/put_u32/mem/bare_fwrite");
BENCHMARK(put_mem<w64, false>)->Name("int/put_u64/mem");
BENCHMARK(put_mem<w64, true>)->Name("int/put_u64/mem/bare_fwrite");
BENCHMARK(get_mem<w16, false>)->Name("int/get_u16/mem");
BENCHMARK(get_mem<w16, true>)->Name("int/get_u16/mem/bare_fread");
BENCHMARK(get_mem<w32, false>)->Name("int/get_u32/mem");
BENCHMARK(get_mem<w32, true>)->Name("int/get_u32/mem/bare_fread");
BENCHMARK(get_mem<w64, false>)->Name("int/get_u64/mem");
BENCHMARK(get_mem<w64, true>)->Name("int/get_u64/mem/bare_fread");
BENCHMARK(put_devnull<w64, false>)->Name("int/put_u64/devnull");
BENCHMARK(put_devnull<w64, true>)->Name("int/put_u64/devnull/bare_fwrite");
