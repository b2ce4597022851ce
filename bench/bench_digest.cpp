// Digest throughput through the library (skorva_init_cksum,
// skorva_validate_cksum and the incremental digest fed 1 MiB chunks) beside
// the bare call of the backend it was built with on the same buffer. The
// library should add nothing measurable: one table lookup and, when
// validating, one comparison of the digest.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "baseline.h"
#include "digest.h"
#include "skorva.h"

namespace {

// A payload record over a buffer of pseudo-random bytes; the record does not
// own the buffer here, so it is never passed to skorva_file_deinit.
struct payload {
    std::vector<uint8_t> bytes;
    skorva_file file{};
    explicit payload(size_t n) : bytes(n) {
        uint64_t x = 0x9e3779b97f4a7c15u;
        for (auto &b : bytes) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            b = (uint8_t)x;
        }
        file.len.val = n;
        file.data = bytes.data();
    }
};

template <skorva_algorithm Alg> void lib_init(benchmark::State &state) {
    payload p((size_t)state.range(0));
    for (auto _ : state) {
        skorva_init_cksum(&p.file, Alg);
        benchmark::DoNotOptimize(p.file.cksum);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}

template <skorva_algorithm Alg> void bare_init(benchmark::State &state) {
    payload p((size_t)state.range(0));
    uint8_t out[32];
    for (auto _ : state) {
        bare_digest(Alg, p.bytes.data(), p.bytes.size(), out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}

template <skorva_algorithm Alg> void lib_validate(benchmark::State &state) {
    payload p((size_t)state.range(0));
    skorva_init_cksum(&p.file, Alg);
    for (auto _ : state) {
        int r = skorva_validate_cksum(&p.file);
        if (r != 0)
            state.SkipWithError("digest differs");
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}

template <skorva_algorithm Alg> void bare_validate(benchmark::State &state) {
    payload p((size_t)state.range(0));
    uint8_t want[32], got[32];
    bare_digest(Alg, p.bytes.data(), p.bytes.size(), want);
    for (auto _ : state) {
        bare_digest(Alg, p.bytes.data(), p.bytes.size(), got);
        int r = memcmp(got, want, skorva_digest_size(Alg));
        if (r != 0)
            state.SkipWithError("digest differs");
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}

// The incremental digest over the buffer in chunks of 1 MiB (or less).
template <skorva_algorithm Alg>
void incremental_into(skorva_digest &d, const payload &p, skorva_cksum *out) {
    constexpr size_t chunk = size_t{1} << 20;
    skorva_digest_start(&d, Alg);
    for (size_t at = 0; at < p.bytes.size(); at += chunk)
        skorva_digest_update(&d, p.bytes.data() + at, std::min(chunk, p.bytes.size() - at));
    skorva_digest_finish(&d, out);
}

template <skorva_algorithm Alg> void lib_incremental(benchmark::State &state) {
    payload p((size_t)state.range(0));
    skorva_digest d{};
    skorva_cksum c;
    for (auto _ : state) {
        incremental_into<Alg>(d, p, &c);
        benchmark::DoNotOptimize(c);
    }
    skorva_digest_deinit(&d);
    state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}

// Library and bare calls alternate within one loop, each timed on its own, so
// that the drift of a shared machine falls on both sides alike; the counters
// are library time over bare time (1.0 is parity). The order swaps on every
// iteration so neither side always finds the buffer warm.
template <skorva_algorithm Alg> void parity(benchmark::State &state) {
    using clock = std::chrono::steady_clock;
    payload p((size_t)state.range(0));
    uint8_t want[32], got[32];
    bare_digest(Alg, p.bytes.data(), p.bytes.size(), want);
    clock::duration lib_init{}, bare_init{}, lib_check{}, bare_check{}, lib_inc{}, bare_inc{};
    skorva_digest d{};
    skorva_cksum inc;
    bool flip = false;
    auto time = [](clock::duration &sum, auto &&f) {
        const auto t0 = clock::now();
        f();
        sum += clock::now() - t0;
    };
    for (auto _ : state) {
        auto li = [&] {
            skorva_init_cksum(&p.file, Alg);
            benchmark::DoNotOptimize(p.file.cksum);
        };
        auto bi = [&] {
            bare_digest(Alg, p.bytes.data(), p.bytes.size(), got);
            benchmark::DoNotOptimize(got);
        };
        auto lc = [&] { benchmark::DoNotOptimize(skorva_validate_cksum(&p.file)); };
        auto bc = [&] {
            bare_digest(Alg, p.bytes.data(), p.bytes.size(), got);
            benchmark::DoNotOptimize(memcmp(got, want, skorva_digest_size(Alg)));
        };
        auto ld = [&] {
            incremental_into<Alg>(d, p, &inc);
            benchmark::DoNotOptimize(inc);
        };
        if (flip) {
            time(bare_init, bi), time(lib_init, li), time(bare_check, bc), time(lib_check, lc);
            time(bare_inc, bi), time(lib_inc, ld);
        } else {
            time(lib_init, li), time(bare_init, bi), time(lib_check, lc), time(bare_check, bc);
            time(lib_inc, ld), time(bare_inc, bi);
        }
        flip = !flip;
    }
    if (skorva_validate_cksum(&p.file) != 0)
        state.SkipWithError("digest differs");
    state.counters["init_ratio"] = (double)lib_init.count() / (double)bare_init.count();
    state.counters["validate_ratio"] = (double)lib_check.count() / (double)bare_check.count();
    state.counters["incremental_ratio"] = (double)lib_inc.count() / (double)bare_inc.count();
    skorva_digest_deinit(&d);
    state.SetBytesProcessed((int64_t)state.iterations() * state.range(0) * 6);
}

// 64 B shows the per-call cost, 16 MiB the streaming rate.
void sizes(benchmark::internal::Benchmark *b) {
    b->Arg(64)->Arg(4 << 10)->Arg(1 << 20)->Arg(16 << 20);
}

} // namespace

BENCHMARK(lib_init<md5>)->Name("digest/md5/init_cksum")->Apply(sizes);
BENCHMARK(bare_init<md5>)->Name("digest/md5/bare_backend")->Apply(sizes);
BENCHMARK(lib_validate<md5>)->Name("digest/md5/validate_cksum")->Apply(sizes);
BENCHMARK(bare_validate<md5>)->Name("digest/md5/bare_backend_memcmp")->Apply(sizes);
BENCHMARK(lib_incremental<md5>)->Name("digest/md5/incremental")->Apply(sizes);
BENCHMARK(lib_init<sha1>)->Name("digest/sha1/init_cksum")->Apply(sizes);
BENCHMARK(bare_init<sha1>)->Name("digest/sha1/bare_backend")->Apply(sizes);
BENCHMARK(lib_validate<sha1>)->Name("digest/sha1/validate_cksum")->Apply(sizes);
BENCHMARK(bare_validate<sha1>)->Name("digest/sha1/bare_backend_memcmp")->Apply(sizes);
BENCHMARK(lib_incremental<sha1>)->Name("digest/sha1/incremental")->Apply(sizes);
BENCHMARK(lib_init<sha256>)->Name("digest/sha256/init_cksum")->Apply(sizes);
BENCHMARK(bare_init<sha256>)->Name("digest/sha256/bare_backend")->Apply(sizes);
BENCHMARK(lib_validate<sha256>)->Name("digest/sha256/validate_cksum")->Apply(sizes);
BENCHMARK(bare_validate<sha256>)->Name("digest/sha256/bare_backend_memcmp")->Apply(sizes);
BENCHMARK(lib_incremental<sha256>)->Name("digest/sha256/incremental")->Apply(sizes);
BENCHMARK(parity<md5>)->Name("digest/md5/parity")->Arg(4 << 10)->Arg(1 << 20)->Arg(16 << 20);
BENCHMARK(parity<sha1>)->Name("digest/sha1/parity")->Arg(4 << 10)->Arg(1 << 20)->Arg(16 << 20);
BENCHMARK(parity<sha256>)->Name("digest/sha256/parity")->Arg(4 << 10)->Arg(1 << 20)->Arg(16 << 20);
