// The map when memory runs out. This executable is linked with
// --wrap=malloc and --wrap=calloc, so every allocation the library makes goes
// through a counter that can refuse it.
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "hmap.h"
#include "keys.h"
#include "layout.h"

namespace {

// -1: every allocation succeeds; otherwise that many more succeed, then every
// later one fails.
long allowed = -1;
unsigned long calls = 0;

bool take() {
    calls++;
    if (allowed < 0)
        return true;
    if (allowed == 0)
        return false;
    allowed--;
    return true;
}

} // namespace

extern "C" {
void *__real_malloc(std::size_t size);
void *__real_calloc(std::size_t n, std::size_t size);
void *__wrap_malloc(std::size_t size) {
    return take() ? __real_malloc(size) : nullptr;
}
void *__wrap_calloc(std::size_t n, std::size_t size) {
    return take() ? __real_calloc(n, size) : nullptr;
}
}

namespace {

using namespace hmap_test;

// While it lives, `limit` more allocations succeed (all of them when
// negative), and the allocations made are counted from zero.
class memory_limit {
  public:
    explicit memory_limit(long limit) {
        allowed = limit;
        calls = 0;
    }
    ~memory_limit() { allowed = -1; }
    memory_limit(const memory_limit &) = delete;
    memory_limit &operator=(const memory_limit &) = delete;
    unsigned long calls_made() const { return calls; }
};

// Everything a growth could touch.
struct snapshot {
    uint64_t capacity, count;
    const hmap_node *buckets;
    layout entries;
    std::vector<const hmap_node *> nodes;
    bool operator==(const snapshot &) const = default;
};

snapshot snapshot_of(const hmap_table *map) {
    return {map->capacity, map->count, map->buckets, layout_of(map), chain_nodes(map)};
}

TEST(HmapAlloc, InitReleasesWhatItTookWhenMemoryRunsOut) {
    for (long limit : {0L, 1L}) {
        memory_limit guard(limit);
        EXPECT_EQ(hmap_init(8), nullptr) << "after " << limit << " allocations";
    }
    memory_limit guard(-1);
    hmap_table *map = hmap_init(8);
    EXPECT_NE(map, nullptr);
    EXPECT_EQ(guard.calls_made(), 2u);
    hmap_deinit(map);
}

TEST(HmapAlloc, FailedGrowthLeavesTheMapUnchanged) {
    // 96 random keys: the map is at 192 slots and half full, and growing to
    // 256 makes slot entries of different old buckets meet.
    std::mt19937_64 rng(5);
    std::vector<uint64_t> values(96);
    for (auto &v : values)
        v = rng();
    key_set keys(values);
    auto map = make_map(8);
    for (std::size_t i = 0; i < keys.size(); i++)
        hmap_insert(map.get(), keys.key(i), keys.value(i));
    ASSERT_EQ(map->capacity, 192u);

    const growth want = grow_reference(layout_of(map.get()), 8);
    ASSERT_GE(want.nodes_needed, 2u);
    const snapshot before = snapshot_of(map.get());

    // Refuse the array, then each of the nodes in turn.
    for (uint64_t limit = 0; limit <= want.nodes_needed; limit++) {
        SCOPED_TRACE(testing::Message() << "after " << limit << " allocations");
        memory_limit guard(static_cast<long>(limit));
        EXPECT_EQ(hmap_expand(map.get()), 1);
        EXPECT_EQ(guard.calls_made(), limit + 1);
        EXPECT_EQ(snapshot_of(map.get()), before);
    }
    for (std::size_t i = 0; i < keys.size(); i++)
        EXPECT_EQ(hmap_get(map.get(), keys.key(i)), keys.value(i));

    // Given memory, growth takes the array and exactly the nodes it needs.
    memory_limit guard(-1);
    EXPECT_EQ(hmap_expand(map.get()), 0);
    EXPECT_EQ(guard.calls_made(), 1 + want.nodes_needed);
    EXPECT_EQ(layout_of(map.get()), want.after);
}

TEST(HmapAlloc, InsertWhenGrowthFails) {
    auto keys = key_set::random(33);
    auto map = make_map(8);
    for (std::size_t i = 0; i < 32; i++)
        hmap_insert(map.get(), keys.key(i), keys.value(i));
    const snapshot before = snapshot_of(map.get());

    memory_limit guard(0);
    // A new key and a present one alike: growth comes first and fails.
    EXPECT_EQ(hmap_insert(map.get(), keys.key(32), keys.value(32)), nullptr);
    EXPECT_EQ(hmap_insert(map.get(), keys.key(0), keys.other_value(0)), nullptr);
    EXPECT_EQ(snapshot_of(map.get()), before);
    EXPECT_EQ(hmap_get(map.get(), keys.key(32)), nullptr);
    EXPECT_EQ(hmap_get(map.get(), keys.key(0)), keys.value(0));
}

TEST(HmapAlloc, InsertWhenTheChainNodeFails) {
    key_set keys(keys_in_one_bucket(2, 64));
    auto map = make_map(8);
    hmap_insert(map.get(), keys.key(0), keys.value(0));
    const snapshot before = snapshot_of(map.get());

    memory_limit guard(0);
    EXPECT_EQ(hmap_insert(map.get(), keys.key(1), keys.value(1)), nullptr);
    EXPECT_EQ(snapshot_of(map.get()), before);
    EXPECT_EQ(hmap_get(map.get(), keys.key(1)), nullptr);
}

TEST(HmapAlloc, GrowthStaysWhenTheChainNodeFails) {
    // 32 keys, and a 33rd that shares a bucket with one of them at 128 slots.
    auto keys = key_set::random(32);
    auto map = make_map(8);
    for (std::size_t i = 0; i < keys.size(); i++)
        hmap_insert(map.get(), keys.key(i), keys.value(i));
    auto shares_a_bucket = [&](uint64_t k) {
        for (std::size_t i = 0; i < keys.size(); i++)
            if (bucket_of(*keys.key(i), 128) == bucket_of(k, 128))
                return true;
        return false;
    };
    uint64_t extra = 0;
    while (hmap_get(map.get(), &extra) || !shares_a_bucket(extra))
        extra++;
    const growth want = grow_reference(layout_of(map.get()), 8);
    int value = 0;

    memory_limit guard(static_cast<long>(1 + want.nodes_needed));
    EXPECT_EQ(hmap_insert(map.get(), &extra, &value), nullptr);
    EXPECT_EQ(map->capacity, 128u);
    EXPECT_EQ(map->count, 32u);
    EXPECT_EQ(layout_of(map.get()), want.after);
    EXPECT_EQ(hmap_get(map.get(), &extra), nullptr);
}

TEST(HmapAlloc, OnlyChainNodesTakeMemory) {
    key_set keys(keys_in_one_bucket(2, 64));
    auto map = make_map(8);
    memory_limit guard(-1);
    auto expect_calls = [&](const char *what, unsigned long n) {
        EXPECT_EQ(guard.calls_made(), n) << what;
        calls = 0;
    };
    EXPECT_EQ(hmap_insert(map.get(), keys.key(0), keys.value(0)), nullptr);
    expect_calls("first entry of a bucket", 0);
    EXPECT_EQ(hmap_insert(map.get(), keys.key(0), keys.other_value(0)), keys.value(0));
    expect_calls("replacement", 0);
    EXPECT_EQ(hmap_insert(map.get(), keys.key(1), keys.value(1)), nullptr);
    expect_calls("second entry of a bucket", 1);
    EXPECT_EQ(hmap_get(map.get(), keys.key(1)), keys.value(1));
    EXPECT_EQ(hmap_remove(map.get(), keys.key(0)), keys.other_value(0));
    expect_calls("lookup and removal", 0);
    EXPECT_EQ(map->count, 1u);
}

} // namespace
