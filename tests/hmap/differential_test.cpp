// The map against std::unordered_map over long random runs of insertions,
// lookups and removals. After every step the count, the capacity, the value of
// every key of the pool and the map's structure must agree with the model.
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "hmap.h"
#include "keys.h"

namespace {

using namespace hmap_test;

// Every entry in the bucket of its key's hash, stored hashes right, empty
// slots all zero, the count right and at most half the capacity. (With the
// count equal to the model's and every model key found, no key is held twice.)
void expect_sound(const hmap_table *map) {
    uint64_t entries = 0;
    for (uint64_t i = 0; i < map->capacity; i++) {
        const hmap_node &slot = map->buckets[i];
        if (!slot.key) {
            ASSERT_TRUE(!slot.next && slot.hash == 0 && !slot.value) << "slot " << i;
            continue;
        }
        for (const hmap_node *n = &slot; n; n = n->next) {
            ASSERT_NE(n->key, nullptr);
            ASSERT_EQ(n->hash, hash_fnv1a_64(n->key, map->keysize));
            ASSERT_EQ(n->hash % map->capacity, i);
            entries++;
        }
    }
    ASSERT_EQ(entries, map->count);
    ASSERT_LE(map->count, map->capacity / 2);
}

struct run {
    uint64_t keysize;
    std::size_t pool; // distinct keys drawn from
    int steps;
    // Insertions in the first and in the second half of the run; the rest is
    // split evenly between removals and lookups.
    int insert_percent[2];
    uint64_t seed;
};

void differential(const run &r) {
    std::mt19937_64 rng(r.seed);
    // Distinct keys of random bytes (zero bytes included).
    std::vector<std::string> pool;
    std::set<std::string> seen;
    while (pool.size() < r.pool) {
        std::string k(r.keysize, '\0');
        for (auto &c : k)
            c = static_cast<char>(rng());
        if (seen.insert(k).second)
            pool.push_back(k);
    }
    std::vector<int> tokens(r.steps + 1); // a fresh value for every step
    std::unordered_map<std::string, void *> model;
    uint64_t capacity = 64;
    auto map = make_map(r.keysize);
    ASSERT_NE(map, nullptr);

    for (int step = 0; step < r.steps; step++) {
        const std::size_t pick = rng() % pool.size();
        const char *key = pool[pick].data();
        const std::string &k = pool[pick];
        const int roll = static_cast<int>(rng() % 100);
        const int inserts = r.insert_percent[step < r.steps / 2 ? 0 : 1];
        SCOPED_TRACE(testing::Message() << "step " << step << ", roll " << roll);
        if (roll < inserts) {
            if (model.size() >= capacity / 2)
                capacity += 64;
            void *value = &tokens[step];
            auto it = model.find(k);
            void *previous = it == model.end() ? nullptr : it->second;
            ASSERT_EQ(hmap_insert(map.get(), key, value), previous);
            model[k] = value;
        } else if (roll < inserts + (100 - inserts) / 2) {
            auto it = model.find(k);
            void *previous = it == model.end() ? nullptr : it->second;
            ASSERT_EQ(hmap_remove(map.get(), key), previous);
            model.erase(k);
        } else {
            auto it = model.find(k);
            ASSERT_EQ(hmap_get(map.get(), key), it == model.end() ? nullptr : it->second);
        }

        ASSERT_EQ(map->count, model.size());
        ASSERT_EQ(map->capacity, capacity);
        for (const auto &p : pool) {
            auto it = model.find(p);
            ASSERT_EQ(hmap_get(map.get(), p.data()), it == model.end() ? nullptr : it->second);
        }
        ASSERT_NO_FATAL_FAILURE(expect_sound(map.get()));
    }
}

TEST(HmapDifferential, AgainstUnorderedMap) {
    const run runs[] = {
        // Grows to most of the pool, then drains towards empty.
        {8, 600, 12000, {70, 15}, 1},
        // Balanced throughout.
        {5, 400, 8000, {50, 50}, 2},
        // One-byte keys: every possible key, so many shared buckets.
        {1, 256, 6000, {60, 25}, 3},
    };
    for (const auto &r : runs) {
        SCOPED_TRACE(testing::Message() << "key size " << r.keysize << ", seed " << r.seed);
        differential(r);
        if (HasFatalFailure())
            return;
    }
}

} // namespace
