// Test helpers for the hash map: a plain picture of its buckets, and a small
// model of how growth places the entries.
#ifndef SKORVA_TESTS_HMAP_LAYOUT_H
#define SKORVA_TESTS_HMAP_LAYOUT_H

#include <cstdint>
#include <vector>

#include "hmap.h"

namespace hmap_test {

struct entry {
    const uint8_t *key;
    uint64_t hash;
    void *value;
    bool operator==(const entry &) const = default;
};

// One list per slot: the slot's own entry first, then its chain in order.
using layout = std::vector<std::vector<entry>>;

inline layout layout_of(const hmap_table *map) {
    layout buckets(map->capacity);
    for (uint64_t i = 0; i < map->capacity; i++) {
        const hmap_node *slot = &map->buckets[i];
        if (!slot->key)
            continue;
        for (const hmap_node *n = slot; n; n = n->next)
            buckets[i].push_back({n->key, n->hash, n->value});
    }
    return buckets;
}

// The addresses of every chain node, slot by slot.
inline std::vector<const hmap_node *> chain_nodes(const hmap_table *map) {
    std::vector<const hmap_node *> nodes;
    for (uint64_t i = 0; i < map->capacity; i++)
        for (const hmap_node *n = map->buckets[i].next; n; n = n->next)
            nodes.push_back(n);
    return nodes;
}

// Growth by 64 slots as a fresh insertion of every entry would do it: old
// slots in index order, each bucket from its slot down its chain, every key
// hashed again, each entry appended to the bucket of its new slot.
struct growth {
    layout after;
    uint64_t nodes_needed; // entries that lived in a slot and end up in a chain
};

inline growth grow_reference(const layout &before, uint64_t keysize) {
    growth g{layout(before.size() + 64), 0};
    for (const auto &bucket : before) {
        for (std::size_t pos = 0; pos < bucket.size(); pos++) {
            entry e = bucket[pos];
            e.hash = hash_fnv1a_64(e.key, keysize);
            auto &target = g.after[e.hash % g.after.size()];
            if (pos == 0 && !target.empty())
                g.nodes_needed++;
            target.push_back(e);
        }
    }
    return g;
}

} // namespace hmap_test

#endif
