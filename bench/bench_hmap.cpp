// hmap_insert, hmap_get and hmap_remove beside std::unordered_map for 10^2 to
// 10^5 eight-byte keys (the shape of an inode number). The map grows by a
// fixed 64 slots whenever it is half full and re-places every entry each
// time, so filling it with n keys costs about n^2/64 placements: the insert
// rows show that growth as a per-key cost that rises with n.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <unordered_map>
#include <vector>

#include "hmap.h"

namespace {

// n distinct keys in a scattered order, and one value per key. The map keeps
// pointers to both, so they live as long as the benchmark.
struct keyset {
    std::vector<uint64_t> keys;
    std::vector<uint64_t> values;
    explicit keyset(size_t n) : keys(n), values(n) {
        uint64_t x = 0x853c49e6748fea9bu;
        for (size_t i = 0; i < n; i++) {
            x = x * 6364136223846793005u + 1442695040888963407u;
            keys[i] = (x & ~uint64_t{0xffff}) | i; // low bits keep them distinct
            values[i] = i + 1;
        }
    }
    void *value(size_t i) { return &values[i]; }
};

// The capacity that inserting n keys one by one ends with.
uint64_t capacity_after(size_t n) {
    uint64_t capacity = 64;
    for (size_t count = 0; count < n; count++)
        if (count >= capacity / 2)
            capacity += 64;
    return capacity;
}

// A map holding every key, grown to its final size before the first insertion
// so that building it does not cost the quadratic growth each time (the
// insert benchmark measures that). Same capacity as inserting one by one.
hmap_table *filled(keyset &ks) {
    hmap_table *m = hmap_init(sizeof(uint64_t));
    const uint64_t want = capacity_after(ks.keys.size());
    while (m->capacity < want)
        if (hmap_expand(m) != 0)
            abort();
    for (size_t i = 0; i < ks.keys.size(); i++)
        hmap_insert(m, &ks.keys[i], ks.value(i));
    return m;
}

// Items are keys, so items_per_second is keys per second; `maps` maps of n
// keys are handled per iteration.
void per_key(benchmark::State &state, size_t maps = 1) {
    state.SetItemsProcessed((int64_t)state.iterations() * state.range(0) * (int64_t)maps);
}

// Small maps are handled in batches (10^5 keys in all per iteration) so that
// pausing the clock around untimed building or releasing stays small beside
// the work timed.
size_t batch(size_t n) {
    return n >= 100000 ? 1 : 100000 / n;
}

void hmap_insert_n(benchmark::State &state) {
    keyset ks((size_t)state.range(0));
    std::vector<hmap_table *> maps(batch(ks.keys.size()));
    uint64_t capacity = 0;
    for (auto _ : state) {
        for (auto &m : maps) {
            m = hmap_init(sizeof(uint64_t));
            for (size_t i = 0; i < ks.keys.size(); i++)
                benchmark::DoNotOptimize(hmap_insert(m, &ks.keys[i], ks.value(i)));
        }
        state.PauseTiming();
        capacity = maps[0]->capacity;
        for (auto *m : maps)
            hmap_deinit(m);
        state.ResumeTiming();
    }
    per_key(state, maps.size());
    state.counters["growths"] = (double)(capacity / 64 - 1);
}

void umap_insert_n(benchmark::State &state) {
    keyset ks((size_t)state.range(0));
    std::vector<std::unordered_map<uint64_t, void *>> maps(batch(ks.keys.size()));
    for (auto _ : state) {
        for (auto &m : maps)
            for (size_t i = 0; i < ks.keys.size(); i++)
                benchmark::DoNotOptimize(m.insert_or_assign(ks.keys[i], ks.value(i)));
        state.PauseTiming();
        for (auto &m : maps)
            std::unordered_map<uint64_t, void *>().swap(m);
        state.ResumeTiming();
    }
    per_key(state, maps.size());
}

void hmap_get_n(benchmark::State &state) {
    keyset ks((size_t)state.range(0));
    hmap_table *m = filled(ks);
    for (auto _ : state)
        for (size_t i = 0; i < ks.keys.size(); i++)
            benchmark::DoNotOptimize(hmap_get(m, &ks.keys[i]));
    hmap_deinit(m);
    per_key(state);
}

void umap_get_n(benchmark::State &state) {
    keyset ks((size_t)state.range(0));
    std::unordered_map<uint64_t, void *> m;
    for (size_t i = 0; i < ks.keys.size(); i++)
        m.emplace(ks.keys[i], ks.value(i));
    for (auto _ : state)
        for (size_t i = 0; i < ks.keys.size(); i++)
            benchmark::DoNotOptimize(m.find(ks.keys[i]));
    per_key(state);
}

// Removal empties the map it times, so each iteration first builds fresh
// ones, untimed.
void hmap_remove_n(benchmark::State &state) {
    keyset ks((size_t)state.range(0));
    std::vector<hmap_table *> maps(batch(ks.keys.size()));
    for (auto _ : state) {
        state.PauseTiming();
        for (auto &m : maps)
            m = filled(ks);
        state.ResumeTiming();
        for (auto *m : maps)
            for (size_t i = 0; i < ks.keys.size(); i++)
                benchmark::DoNotOptimize(hmap_remove(m, &ks.keys[i]));
        state.PauseTiming();
        for (auto *m : maps)
            hmap_deinit(m);
        state.ResumeTiming();
    }
    per_key(state, maps.size());
}

void umap_remove_n(benchmark::State &state) {
    keyset ks((size_t)state.range(0));
    std::vector<std::unordered_map<uint64_t, void *>> maps(batch(ks.keys.size()));
    for (auto _ : state) {
        state.PauseTiming();
        for (auto &m : maps)
            for (size_t i = 0; i < ks.keys.size(); i++)
                m.emplace(ks.keys[i], ks.value(i));
        state.ResumeTiming();
        for (auto &m : maps)
            for (size_t i = 0; i < ks.keys.size(); i++)
                benchmark::DoNotOptimize(m.erase(ks.keys[i]));
    }
    per_key(state, maps.size());
}

// Filling 10^5 keys takes tens of seconds (about n^2/64 placements), so these
// repeat three times whatever the command line asks.
void counts(benchmark::internal::Benchmark *b) {
    b->RangeMultiplier(10)->Range(100, 100000)->Repetitions(3)->Unit(benchmark::kMicrosecond);
}

} // namespace

BENCHMARK(hmap_insert_n)->Name("hmap/insert")->Apply(counts);
BENCHMARK(umap_insert_n)->Name("hmap/insert/unordered_map")->Apply(counts);
BENCHMARK(hmap_get_n)->Name("hmap/get")->Apply(counts);
BENCHMARK(umap_get_n)->Name("hmap/get/unordered_map")->Apply(counts);
BENCHMARK(hmap_remove_n)->Name("hmap/remove")->Apply(counts);
BENCHMARK(umap_remove_n)->Name("hmap/remove/unordered_map")->Apply(counts);
