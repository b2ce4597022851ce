// The hash map's operations on small, hand-picked maps: growth points,
// replacement, buckets of two and three entries, absent keys, key size 0,
// and the node operations.
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hmap.h"
#include "keys.h"
#include "layout.h"

namespace {

using namespace hmap_test;

// Drives the map through its C interface and checks each result twice: by what the calls return,
// and by reading slots and chains straight from the table. Tests of single buckets take keys that
// collide at 64 slots and stay under 33 insertions, because growth would spread those keys out and
// invalidate the slot index worked out beforehand. Layouts taken before and after a call show that
// nothing else moved. Entries hold the caller's key pointers, so key objects must stay in place
// while the map is being used.
constexpr uint64_t offset_basis = 0xcbf29ce484222325;

// The key values of bucket `index`, slot first.
std::vector<uint64_t> bucket_keys(const hmap_table *map, uint64_t index) {
    std::vector<uint64_t> keys;
    // Takes the picture of the whole map and picks one bucket from it. The index must be below the
    // capacity, and an empty bucket gives an empty list.
    const layout buckets = layout_of(map);
    for (const auto &e : buckets[index]) {
        uint64_t k;
        // Copies eight bytes out of a byte pointer, which avoids any alignment or aliasing trouble
        // but makes this helper fit only for maps with 8-byte keys.
        std::memcpy(&k, e.key, sizeof k);
        keys.push_back(k);
    }
    return keys;
}

// A null key alone marks a slot as free. The other three fields are tested too, so that a removal
// that leaves an old hash, value or link behind is noticed.
bool slot_is_empty(const hmap_node &slot) {
    return !slot.next && !slot.key && slot.hash == 0 && !slot.value;
}

TEST(HmapInit, NewMapIsEmpty) {
    auto map = make_map(8);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->capacity, 64u);
    EXPECT_EQ(map->count, 0u);
    EXPECT_EQ(map->keysize, 8u);
    for (uint64_t i = 0; i < map->capacity; i++)
        EXPECT_TRUE(slot_is_empty(map->buckets[i])) << "slot " << i;
    // A hundred keys over 64 slots, so some slots are probed more than once.
    auto keys = key_set::random(100);
    for (std::size_t i = 0; i < keys.size(); i++) {
        EXPECT_EQ(hmap_get(map.get(), keys.key(i)), nullptr);
        EXPECT_EQ(hmap_remove(map.get(), keys.key(i)), nullptr);
    }
    // The count is unsigned: a removal that decremented it on a miss would wrap round to a huge
    // number here.
    EXPECT_EQ(map->count, 0u);
}

TEST(HmapInsert, GrowsBy64SlotsAtHalfLoad) {
    struct row {
        std::size_t entries;
        uint64_t capacity;
    };
    // Insertion grows the map when the count has already reached half the capacity, before the new
    // entry goes in. The 32nd key finds 31 entries and stays at 64 slots; the 33rd finds 32 and
    // moves to 128. For n entries the capacity is therefore 64 times n/32 rounded up: 500/32
    // rounds up to 16, giving 1024.
    const row rows[] = {{1, 64},   {32, 64},  {33, 128},  {64, 128},  {65, 192},
                        {96, 192}, {97, 256}, {128, 256}, {129, 320}, {500, 1024}};
    for (const auto &r : rows) {
        SCOPED_TRACE(testing::Message() << r.entries << " entries");
        auto map = make_map(8);
        auto keys = key_set::random(r.entries);
        for (std::size_t i = 0; i < keys.size(); i++)
            ASSERT_EQ(hmap_insert(map.get(), keys.key(i), keys.value(i)), nullptr);
        EXPECT_EQ(map->capacity, r.capacity);
        EXPECT_EQ(map->count, r.entries);
        for (std::size_t i = 0; i < keys.size(); i++)
            ASSERT_EQ(hmap_get(map.get(), keys.key(i)), keys.value(i)) << "key " << i;
    }
}

TEST(HmapExpand, DirectCallKeepsEveryEntry) {
    auto map = make_map(8);
    // A direct call adds 64 slots whatever the load, even to an empty map.
    EXPECT_EQ(hmap_expand(map.get()), 0);
    EXPECT_EQ(map->capacity, 128u);
    EXPECT_EQ(map->count, 0u);

    // Sixty keys stay below half of 128, so the insertions cause no growth and the two calls that
    // follow account for the whole step from 128 to 256.
    auto keys = key_set::random(60);
    for (std::size_t i = 0; i < keys.size(); i++)
        hmap_insert(map.get(), keys.key(i), keys.value(i));
    EXPECT_EQ(hmap_expand(map.get()), 0);
    EXPECT_EQ(hmap_expand(map.get()), 0);
    EXPECT_EQ(map->capacity, 256u);
    EXPECT_EQ(map->count, 60u);
    for (std::size_t i = 0; i < keys.size(); i++)
        EXPECT_EQ(hmap_get(map.get(), keys.key(i)), keys.value(i));
}

TEST(HmapInsert, ReplacementReturnsThePreviousValue) {
    struct row {
        const char *name;
        std::size_t replaced; // position in a bucket of two
        bool copy_of_key;     // the same bytes at another address
    };
    const row rows[] = {
        {"entry in the slot", 0, false},
        {"entry in the chain", 1, false},
        {"equal bytes at another address, slot", 0, true},
        {"equal bytes at another address, chain", 1, true},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        key_set keys(keys_in_one_bucket(2, 64));
        auto map = make_map(8);
        hmap_insert(map.get(), keys.key(0), keys.value(0));
        hmap_insert(map.get(), keys.key(1), keys.value(1));
        // Lives only for this pass of the loop. That is enough because a replacement keeps the key
        // pointer of the first insertion, which the layout comparison below confirms.
        const uint64_t copy = *keys.key(r.replaced);
        const void *key = r.copy_of_key ? &copy : keys.key(r.replaced);
        const layout before = layout_of(map.get());

        EXPECT_EQ(hmap_insert(map.get(), key, keys.other_value(r.replaced)),
                  keys.value(r.replaced));
        EXPECT_EQ(map->count, 2u);
        EXPECT_EQ(hmap_get(map.get(), keys.key(r.replaced)), keys.other_value(r.replaced));
        EXPECT_EQ(hmap_get(map.get(), keys.key(1 - r.replaced)), keys.value(1 - r.replaced));
        // Only the value changed: the entry keeps its place and its key pointer.
        layout expected = before;
        uint64_t slot = bucket_of(*keys.key(0), 64);
        // Position 0 is the slot's own entry and position 1 the chain node, matching the order in
        // which the two keys were inserted.
        expected[slot][r.replaced].value = keys.other_value(r.replaced);
        EXPECT_EQ(layout_of(map.get()), expected);
    }
}

TEST(HmapInsert, ReplacementAtHalfLoadStillGrowsFirst) {
    auto map = make_map(8);
    auto keys = key_set::random(32);
    for (std::size_t i = 0; i < keys.size(); i++)
        hmap_insert(map.get(), keys.key(i), keys.value(i));
    ASSERT_EQ(map->capacity, 64u);

    // The count is 32 of 64, so the load check fires before the key is looked up. The capacity
    // doubles although no entry is added.
    EXPECT_EQ(hmap_insert(map.get(), keys.key(7), keys.other_value(7)), keys.value(7));
    EXPECT_EQ(map->capacity, 128u);
    EXPECT_EQ(map->count, 32u);
    EXPECT_EQ(hmap_get(map.get(), keys.key(7)), keys.other_value(7));
}

TEST(HmapBucket, TwoKeysShareASlot) {
    key_set keys(keys_in_one_bucket(2, 64));
    const uint64_t slot = bucket_of(*keys.key(0), 64);
    auto map = make_map(8);
    hmap_insert(map.get(), keys.key(0), keys.value(0));
    hmap_insert(map.get(), keys.key(1), keys.value(1));
    // A reference into the bucket array, usable to the end of the test only because two entries
    // cannot trigger growth, which allocates another array.
    const hmap_node &s = map->buckets[slot];
    ASSERT_EQ(s.key, reinterpret_cast<const uint8_t *>(keys.key(0)));
    ASSERT_NE(s.next, nullptr);
    EXPECT_EQ(s.next->key, reinterpret_cast<const uint8_t *>(keys.key(1)));
    EXPECT_EQ(s.next->next, nullptr);

    // Removing the first moves the second into the slot.
    EXPECT_EQ(hmap_remove(map.get(), keys.key(0)), keys.value(0));
    EXPECT_EQ(map->count, 1u);
    EXPECT_EQ(s.key, reinterpret_cast<const uint8_t *>(keys.key(1)));
    // The stored hash has to move along with the key and value; a stale one would belong to the
    // removed key.
    EXPECT_EQ(s.hash, hash_fnv1a_64(keys.key(1), 8));
    EXPECT_EQ(s.value, keys.value(1));
    EXPECT_EQ(s.next, nullptr);
    EXPECT_EQ(hmap_get(map.get(), keys.key(1)), keys.value(1));
    EXPECT_EQ(hmap_get(map.get(), keys.key(0)), nullptr);

    EXPECT_EQ(hmap_remove(map.get(), keys.key(1)), keys.value(1));
    EXPECT_EQ(map->count, 0u);
    EXPECT_TRUE(slot_is_empty(s));
}

TEST(HmapBucket, RemovalFromABucketOfThree) {
    struct row {
        const char *name;
        std::size_t removed;
        std::vector<std::size_t> left; // positions that remain, in bucket order
    };
    const row rows[] = {
        {"first (the slot)", 0, {1, 2}},
        {"middle", 1, {0, 2}},
        {"last", 2, {0, 1}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        key_set keys(keys_in_one_bucket(3, 64));
        const uint64_t slot = bucket_of(*keys.key(0), 64);
        auto map = make_map(8);
        for (std::size_t i = 0; i < 3; i++)
            hmap_insert(map.get(), keys.key(i), keys.value(i));
        // Confirms that bucket order is insertion order, so that the positions in the rows mean
        // slot, middle and last.
        ASSERT_EQ(bucket_keys(map.get(), slot),
                  (std::vector<uint64_t>{*keys.key(0), *keys.key(1), *keys.key(2)}));

        EXPECT_EQ(hmap_remove(map.get(), keys.key(r.removed)), keys.value(r.removed));
        EXPECT_EQ(map->count, 2u);
        std::vector<uint64_t> left;
        for (std::size_t i : r.left) {
            left.push_back(*keys.key(i));
            EXPECT_EQ(hmap_get(map.get(), keys.key(i)), keys.value(i));
        }
        EXPECT_EQ(bucket_keys(map.get(), slot), left);
        EXPECT_EQ(hmap_get(map.get(), keys.key(r.removed)), nullptr);
        EXPECT_EQ(hmap_remove(map.get(), keys.key(r.removed)), nullptr);

        // Inserted again, the key goes to the end of the bucket.
        hmap_insert(map.get(), keys.key(r.removed), keys.value(r.removed));
        // With the first key removed, for example, the order goes from 0, 1, 2 to 1, 2 and then to
        // 1, 2, 0.
        left.push_back(*keys.key(r.removed));
        EXPECT_EQ(bucket_keys(map.get(), slot), left);
        EXPECT_EQ(map->count, 3u);
    }
}

TEST(HmapBucket, AbsentKeysChangeNothing) {
    // Three keys of one bucket; the map holds the first two.
    key_set keys(keys_in_one_bucket(3, 64));
    const uint64_t slot = bucket_of(*keys.key(0), 64);
    uint64_t lonely = 0; // a key whose slot stays empty
    while (bucket_of(lonely, 64) == slot)
        lonely++;
    struct row {
        const char *name;
        const void *key;
    };
    // Two ways to miss: the slot has no entry at all, or the bucket has to be followed to its end
    // without a match.
    const row rows[] = {
        {"empty slot", &lonely},
        {"bucket that holds other keys only", keys.key(2)},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        auto map = make_map(8);
        hmap_insert(map.get(), keys.key(0), keys.value(0));
        hmap_insert(map.get(), keys.key(1), keys.value(1));
        const layout before = layout_of(map.get());
        EXPECT_EQ(hmap_get(map.get(), r.key), nullptr);
        EXPECT_EQ(hmap_remove(map.get(), r.key), nullptr);
        EXPECT_EQ(map->count, 2u);
        EXPECT_EQ(layout_of(map.get()), before);
    }
}

TEST(HmapKeys, ComparedByBytesOverTheKeySize) {
    // Each key in a heap buffer of exactly the key size, so that reading past
    // it shows in the sanitizer build.
    auto buffer = [](const char *text) {
        auto p = std::make_unique<uint8_t[]>(3);
        // Copies the three letters without the terminating zero, so the buffers are not C strings.
        std::memcpy(p.get(), text, 3);
        return p;
    };
    // Two buffers with equal bytes at different addresses, and one that differs in the last byte
    // alone.
    auto abc = buffer("abc"), abc_again = buffer("abc"), abd = buffer("abd");
    int first = 0, second = 0;
    auto map = make_map(3);
    EXPECT_EQ(hmap_insert(map.get(), abc.get(), &first), nullptr);
    EXPECT_EQ(hmap_get(map.get(), abc_again.get()), &first);
    EXPECT_EQ(hmap_get(map.get(), abd.get()), nullptr);
    EXPECT_EQ(hmap_insert(map.get(), abc_again.get(), &second), &first);
    EXPECT_EQ(map->count, 1u);
    EXPECT_EQ(hmap_remove(map.get(), abc.get()), &second);
    EXPECT_EQ(map->count, 0u);
}

TEST(HmapKeys, KeySizeZeroHoldsOneEntry) {
    // With no key bytes to hash or compare, all keys are equal and hash to the offset basis, so x,
    // y and z below name the same entry.
    auto map = make_map(0);
    int a = 0, b = 0, c = 0;
    const char *x = "x", *y = "y";
    // The low six bits of the basis are 37, so the entry sits in slot 37.
    const uint64_t slot = offset_basis % 64;
    EXPECT_EQ(hmap_insert(map.get(), x, &a), nullptr);
    EXPECT_EQ(map->buckets[slot].hash, offset_basis);
    EXPECT_EQ(hmap_insert(map.get(), y, &b), &a);
    EXPECT_EQ(hmap_insert(map.get(), x, &c), &b);
    EXPECT_EQ(map->count, 1u);
    EXPECT_EQ(map->buckets[slot].next, nullptr);
    EXPECT_EQ(hmap_get(map.get(), y), &c);
    EXPECT_EQ(hmap_expand(map.get()), 0);
    EXPECT_EQ(hmap_get(map.get(), "z"), &c);
    EXPECT_EQ(hmap_remove(map.get(), y), &c);
    EXPECT_EQ(map->count, 0u);
    EXPECT_EQ(hmap_get(map.get(), x), nullptr);
}

TEST(HmapDeinit, LeavesKeysAndValuesAlone) {
    // Heap keys and values: a map that freed one would make the reads below a
    // use after free, and one that kept its own memory would leak.
    std::mt19937_64 rng(11);
    // The vectors may reallocate as they grow, but that moves only the owning pointers; the keys
    // and values keep the addresses given to the map.
    std::vector<std::unique_ptr<uint64_t>> keys;
    std::vector<std::unique_ptr<int>> values;
    // A raw pointer instead of make_map, since the map must be released in the middle of the test,
    // while its keys and values are still alive.
    hmap_table *map = hmap_init(8);
    ASSERT_NE(map, nullptr);
    for (int i = 0; i < 200; i++) {
        keys.push_back(std::make_unique<uint64_t>(rng()));
        values.push_back(std::make_unique<int>(i));
        hmap_insert(map, keys.back().get(), values.back().get());
    }
    // Makes sure that there are chain nodes to release, and not just the bucket array.
    ASSERT_GT(chain_nodes(map).size(), 10u);
    hmap_deinit(map);
    // The same seed repeats the same sequence, which gives the expected keys without a second copy
    // of them.
    rng.seed(11);
    for (int i = 0; i < 200; i++) {
        EXPECT_EQ(*keys[i], rng());
        EXPECT_EQ(*values[i], i);
    }
    hmap_deinit(nullptr);
}

TEST(HmapNode, InitAttachSearchDeinit) {
    key_set keys = key_set::random(3);
    hmap_node *n0 = hmap_node_init(keys.key(0), 8, keys.value(0));
    ASSERT_NE(n0, nullptr);
    EXPECT_EQ(n0->key, reinterpret_cast<const uint8_t *>(keys.key(0)));
    EXPECT_EQ(n0->hash, hash_fnv1a_64(keys.key(0), 8));
    EXPECT_EQ(n0->value, keys.value(0));
    EXPECT_EQ(n0->next, nullptr);

    hmap_node *n1 = hmap_node_init(keys.key(1), 8, keys.value(1));
    hmap_node *n2 = hmap_node_init(keys.key(2), 8, keys.value(2));
    // Null means that the node was linked at the end of the chain, which owns it from then on.
    EXPECT_EQ(hmap_node_attach(n0, n1, 8), nullptr);
    EXPECT_EQ(hmap_node_attach(n0, n2, 8), nullptr);
    EXPECT_EQ(n0->next, n1);
    EXPECT_EQ(n1->next, n2);

    // A node with a key already on the chain hands its value over and stays out.
    hmap_node *again = hmap_node_init(keys.key(1), 8, keys.other_value(1));
    EXPECT_EQ(hmap_node_attach(n0, again, 8), keys.value(1));
    EXPECT_EQ(n1->value, keys.other_value(1));
    EXPECT_EQ(n2->next, nullptr);
    // It was not linked, so releasing the chain would not reach it and it needs a release of its
    // own.
    hmap_node_deinit(again);

    EXPECT_EQ(hmap_node_search(n0, keys.key(2), 8), keys.value(2));
    EXPECT_EQ(hmap_node_search(n1, keys.key(1), 8), keys.other_value(1));
    EXPECT_EQ(hmap_node_search(n1, keys.key(0), 8), nullptr); // search goes forward only

    // Releases n1 and n2 as well, so neither may be released separately or used afterwards.
    hmap_node_deinit(n0); // the whole chain
    hmap_node_deinit(nullptr);
}

} // namespace
