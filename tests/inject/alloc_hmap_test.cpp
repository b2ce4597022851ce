// Every allocation of the hash map failed in turn: a map that cannot be made
// is null and holds nothing; an insertion or a growth that cannot have its
// memory changes nothing (a growth that succeeded before the entry's own node
// failed stays); nothing leaks; and with all its memory the operation works.
#include <gtest/gtest.h>

#include <vector>

#include "hmap.h"
#include "inject_util.h"

namespace {

using namespace inject;
using skorva_test::alloc_window;
using skorva_test::fail_mode;

// Everything a map holds, down to the address of every chain node, so that
// "unchanged" means unchanged.
struct entry {
    const hmap_node *at;
    const hmap_node *next;
    const uint8_t *key;
    uint64_t hash;
    void *value;
    bool operator==(const entry &) const = default;
};

struct map_state {
    uint64_t capacity, count, keysize;
    const hmap_node *buckets;
    std::vector<entry> entries;
    bool operator==(const map_state &) const = default;
};

map_state state_of(const hmap_table *map) {
    map_state s{map->capacity, map->count, map->keysize, map->buckets, {}};
    for (uint64_t i = 0; i < map->capacity; i++)
        for (const hmap_node *n = &map->buckets[i]; n != nullptr && n->key != nullptr; n = n->next)
            s.entries.push_back({n, n->next, n->key, n->hash, n->value});
    return s;
}

struct map_deleter {
    void operator()(hmap_table *m) const { hmap_deinit(m); }
};
using map_ptr = std::unique_ptr<hmap_table, map_deleter>;

// 8-byte keys that stay in place, and a value for each.
class keys {
  public:
    explicit keys(std::size_t n) : keys_(n) {
        for (std::size_t i = 0; i < n; i++)
            keys_[i] = 0x9e3779b97f4a7c15 * (i + 1);
    }
    const uint64_t *key(std::size_t i) const { return &keys_[i]; }
    static void *value(std::size_t i) { return reinterpret_cast<void *>(0x1000 + i); }
    uint64_t slot(std::size_t i, uint64_t capacity) const {
        return hash_fnv1a_64(key(i), 8) % capacity;
    }
    std::size_t size() const { return keys_.size(); }

  private:
    std::vector<uint64_t> keys_;
};

// A map of the first n keys, made outside any window.
map_ptr map_of(const keys &k, std::size_t n) {
    map_ptr map(hmap_init(8));
    for (std::size_t i = 0; i < n; i++)
        EXPECT_EQ(hmap_insert(map.get(), k.key(i), keys::value(i)), nullptr);
    EXPECT_EQ(map->count, n);
    return map;
}

void expect_holds(hmap_table *map, const keys &k, std::size_t n) {
    for (std::size_t i = 0; i < n; i++)
        EXPECT_EQ(hmap_get(map, k.key(i)), keys::value(i)) << "key " << i;
}

TEST(FailEachAllocation, HmapInit) {
    const std::size_t allocations = fail_each_allocation([](std::size_t k) {
        SCOPED_TRACE("allocation " + std::to_string(k) + " fails");
        alloc_window w(k);
        hmap_table *map = hmap_init(16);
        const bool failed = w.stats().failures > 0;
        if (failed) {
            EXPECT_EQ(map, nullptr);
        } else {
            EXPECT_NE(map, nullptr);
            if (map != nullptr) {
                EXPECT_EQ(map->capacity, 64u);
                EXPECT_EQ(map->count, 0u);
                EXPECT_EQ(map->keysize, 16u);
            }
            hmap_deinit(map);
        }
        EXPECT_EQ(w.stats().live_blocks, 0u);
        return failed;
    });
    EXPECT_EQ(allocations, 2u); // the table, the slots
}

TEST(FailEachAllocation, HmapNodeInit) {
    static const uint64_t key = 7;
    const std::size_t allocations = fail_each_allocation([](std::size_t k) {
        alloc_window w(k);
        hmap_node *node = hmap_node_init(&key, 8, keys::value(1));
        const bool failed = w.stats().failures > 0;
        if (failed) {
            EXPECT_EQ(node, nullptr);
        } else if (node == nullptr) {
            ADD_FAILURE() << "no node with all memory given";
        } else {
            EXPECT_EQ(node->key, reinterpret_cast<const uint8_t *>(&key)) << "not copied";
            EXPECT_EQ(node->hash, hash_fnv1a_64(&key, 8));
            EXPECT_EQ(node->value, keys::value(1));
            EXPECT_EQ(node->next, nullptr);
            hmap_node_deinit(node);
        }
        EXPECT_EQ(w.stats().live_blocks, 0u);
        return failed;
    });
    EXPECT_EQ(allocations, 1u);
}

// A key whose slot is taken goes into a chain node; without it, nothing is
// inserted.
TEST(FailEachAllocation, HmapInsertIntoAChain) {
    keys k(200);
    std::size_t partner = 1;
    while (k.slot(partner, 64) != k.slot(0, 64))
        partner++;
    ASSERT_LT(partner, k.size());

    const std::size_t allocations = fail_each_allocation([&](std::size_t fail) {
        SCOPED_TRACE("allocation " + std::to_string(fail) + " fails");
        map_ptr map = map_of(k, 1);
        const map_state before = state_of(map.get());
        alloc_window w(fail);
        EXPECT_EQ(hmap_insert(map.get(), k.key(partner), keys::value(partner)), nullptr);
        const bool failed = w.stats().failures > 0;
        if (failed) {
            EXPECT_EQ(state_of(map.get()), before) << "nothing inserted";
            EXPECT_EQ(hmap_get(map.get(), k.key(partner)), nullptr);
        } else {
            EXPECT_EQ(map->count, 2u);
            EXPECT_EQ(hmap_get(map.get(), k.key(partner)), keys::value(partner));
        }
        expect_holds(map.get(), k, 1);
        map.reset();
        EXPECT_EQ(w.stats().live_blocks, 0u);
        return failed;
    });
    EXPECT_EQ(allocations, 1u);
}

TEST(FailEachAllocation, HmapInsertIntoAnEmptySlotOrOverAKeyNeedsNoMemory) {
    keys k(2);
    map_ptr map = map_of(k, 1);
    alloc_window w(1, fail_mode::from_then);
    EXPECT_EQ(hmap_insert(map.get(), k.key(1), keys::value(1)), nullptr);
    EXPECT_EQ(hmap_insert(map.get(), k.key(0), keys::value(7)), keys::value(0));
    EXPECT_EQ(w.stats().calls, 0u);
    EXPECT_EQ(hmap_get(map.get(), k.key(0)), keys::value(7));
    EXPECT_EQ(map->count, 2u);
}

// Growth from 128 to 192 slots: unlike the first growth, entries of different
// buckets may meet in one new bucket, so it needs nodes besides the new array.
constexpr std::size_t full = 64; // entries that fill 128 slots to one half

// The 65th key grows the map first, then needs a chain node of its own: its
// new slot is taken too. Failing the growth leaves the map as it was; failing
// the node after the growth keeps the growth and inserts nothing.
TEST(FailEachAllocation, HmapInsertThatGrowsTheMap) {
    keys k(1000);
    std::size_t extra = full;
    auto slot_taken = [&](std::size_t candidate) {
        for (std::size_t i = 0; i < full; i++)
            if (k.slot(i, 192) == k.slot(candidate, 192))
                return true;
        return false;
    };
    while (!slot_taken(extra))
        extra++;
    ASSERT_LT(extra, k.size());

    bool growth_failed = false, node_failed = false;
    const std::size_t allocations = fail_each_allocation([&](std::size_t fail) {
        SCOPED_TRACE("allocation " + std::to_string(fail) + " fails");
        map_ptr map = map_of(k, full);
        EXPECT_EQ(map->capacity, 128u);
        const map_state before = state_of(map.get());
        alloc_window w(fail);
        EXPECT_EQ(hmap_insert(map.get(), k.key(extra), keys::value(extra)), nullptr);
        const bool failed = w.stats().failures > 0;
        if (failed && map->capacity == 128) {
            growth_failed = true;
            EXPECT_EQ(state_of(map.get()), before) << "a failed growth changes nothing";
        } else if (failed) {
            node_failed = true;
            EXPECT_EQ(map->capacity, 192u) << "the growth stays";
            EXPECT_EQ(map->count, full);
        } else {
            EXPECT_EQ(map->capacity, 192u);
            EXPECT_EQ(map->count, full + 1);
        }
        EXPECT_EQ(hmap_get(map.get(), k.key(extra)), failed ? nullptr : keys::value(extra));
        expect_holds(map.get(), k, full);
        map.reset();
        EXPECT_EQ(w.stats().live_blocks, 0u);
        return failed;
    });
    EXPECT_GE(allocations, 3u) << "the array, at least one node for the move, the new node";
    EXPECT_TRUE(growth_failed);
    EXPECT_TRUE(node_failed);
}

// Any allocation of a growth missing, the map is unchanged and works on.
TEST(FailEachAllocation, HmapExpand) {
    keys k(full);
    std::size_t allocations = fail_each_allocation([&](std::size_t fail) {
        SCOPED_TRACE("allocation " + std::to_string(fail) + " fails");
        map_ptr map = map_of(k, full);
        const map_state before = state_of(map.get());
        alloc_window w(fail);
        const int rc = hmap_expand(map.get());
        const bool failed = w.stats().failures > 0;
        if (failed) {
            EXPECT_EQ(rc, 1);
            EXPECT_EQ(state_of(map.get()), before);
            EXPECT_EQ(w.stats().live_blocks, 0u) << "what the growth took is given back";
        } else {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(map->capacity, 192u);
            EXPECT_EQ(map->count, full);
        }
        expect_holds(map.get(), k, full);
        map.reset();
        EXPECT_EQ(w.stats().live_blocks, 0u);
        return failed;
    });
    EXPECT_GE(allocations, 3u) << "the array and nodes for entries that meet in one bucket";
}

// The first growth, 64 to 128 slots, keeps every bucket's entries together
// (128 is a multiple of 64), so it needs the new array and nothing else.
TEST(FailEachAllocation, HmapExpandFrom64SlotsNeedsOnlyTheArray) {
    keys k(32);
    map_ptr map = map_of(k, 32);
    const map_state before = state_of(map.get());
    {
        alloc_window w(1);
        EXPECT_EQ(hmap_expand(map.get()), 1);
        EXPECT_EQ(w.stats().calls, 1u);
        EXPECT_EQ(state_of(map.get()), before);
    }
    alloc_window w(2, fail_mode::from_then);
    EXPECT_EQ(hmap_expand(map.get()), 0);
    EXPECT_EQ(w.stats().calls, 1u);
    expect_holds(map.get(), k, 32);
}

} // namespace
