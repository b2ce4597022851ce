// Growth places every entry exactly where inserting them all afresh would:
// old slots in index order, each bucket from its slot down its chain, every
// entry appended to the bucket of its new slot. Each case compares the whole
// layout (slot entries, chain order, keys, hashes, values) with that model.
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "hmap.h"
#include "keys.h"
#include "layout.h"

namespace {

using namespace hmap_test;

// Keys of `keysize` random bytes at stable addresses. Long keys are distinct;
// short ones repeat, which turns some insertions into replacements.
class random_keys {
  public:
    random_keys(std::size_t n, uint64_t keysize, uint64_t seed)
        : keysize_(keysize), bytes_(n * keysize), values_(n) {
        std::mt19937_64 rng(seed);
        for (auto &b : bytes_)
            b = static_cast<uint8_t>(rng());
    }
    const uint8_t *key(std::size_t i) const { return &bytes_[i * keysize_]; }
    void *value(std::size_t i) { return &values_[i]; }
    std::size_t size() const { return values_.size(); }

  private:
    uint64_t keysize_;
    std::vector<uint8_t> bytes_;
    std::vector<int> values_;
};

// Grows `map` `times` times by direct calls, checking each growth against the
// model; returns how many slot entries had to move into a chain overall.
uint64_t grow_and_compare(hmap_table *map, int times) {
    uint64_t moved_into_chains = 0;
    for (int i = 0; i < times; i++) {
        SCOPED_TRACE(testing::Message() << "growth from " << map->capacity);
        const growth want = grow_reference(layout_of(map), map->keysize);
        const uint64_t count = map->count;
        EXPECT_EQ(hmap_expand(map), 0);
        EXPECT_EQ(map->count, count);
        EXPECT_EQ(layout_of(map), want.after);
        moved_into_chains += want.nodes_needed;
    }
    return moved_into_chains;
}

TEST(HmapExpand, RandomKeysAtHalfLoad) {
    for (uint64_t keysize : {8u, 5u, 1u}) {
        SCOPED_TRACE(testing::Message() << "key size " << keysize);
        random_keys keys(64, keysize, 7 + keysize);
        auto map = make_map(keysize);
        for (std::size_t i = 0; i < keys.size(); i++)
            hmap_insert(map.get(), keys.key(i), keys.value(i));
        // Slot entries of different old buckets meet from the second growth on.
        EXPECT_GT(grow_and_compare(map.get(), 8), 0u);
    }
}

TEST(HmapExpand, OneCrowdedBucket) {
    key_set keys(keys_in_one_bucket(24, 64));
    auto map = make_map(8);
    for (std::size_t i = 0; i < keys.size(); i++)
        hmap_insert(map.get(), keys.key(i), keys.value(i));
    ASSERT_EQ(map->capacity, 64u);
    grow_and_compare(map.get(), 6);
}

TEST(HmapExpand, AfterRemovalsReshapedTheChains) {
    random_keys keys(96, 8, 99);
    auto map = make_map(8);
    for (std::size_t i = 0; i < keys.size(); i++)
        hmap_insert(map.get(), keys.key(i), keys.value(i));
    for (std::size_t i = 0; i < keys.size(); i += 3)
        ASSERT_EQ(hmap_remove(map.get(), keys.key(i)), keys.value(i));
    grow_and_compare(map.get(), 5);
    for (std::size_t i = 0; i < keys.size(); i++)
        EXPECT_EQ(hmap_get(map.get(), keys.key(i)), i % 3 ? keys.value(i) : nullptr);
}

TEST(HmapInsert, GrowthWithinInsertionFollowsTheModel) {
    random_keys keys(400, 8, 2024);
    auto map = make_map(8);
    int growths = 0;
    for (std::size_t i = 0; i < keys.size(); i++) {
        if (map->count < map->capacity / 2) {
            hmap_insert(map.get(), keys.key(i), keys.value(i));
            continue;
        }
        SCOPED_TRACE(testing::Message() << "insertion " << i + 1);
        growth want = grow_reference(layout_of(map.get()), 8);
        const uint8_t *key = keys.key(i);
        const uint64_t hash = hash_fnv1a_64(key, 8);
        want.after[hash % want.after.size()].push_back({key, hash, keys.value(i)});
        ASSERT_EQ(hmap_insert(map.get(), key, keys.value(i)), nullptr);
        ASSERT_EQ(layout_of(map.get()), want.after);
        growths++;
    }
    EXPECT_EQ(growths, 12); // 64 -> 832 slots
}

} // namespace
