// 64-bit FNV-1a and a chained hash map with fixed-length keys.
//
// The map is an array of `capacity` slots held by value. The first entry of a
// bucket lives in its slot, so a bucket of one costs no allocation; further
// entries are heap nodes appended to a chain that hangs from the slot's `next`,
// in insertion order. An empty slot is all zero, and only an empty slot has a
// null key. An entry sits in the bucket of its key's hash modulo `capacity`, no
// two entries have equal key bytes, and `count` is the number of entries. An
// insertion that finds `count` at half the capacity first grows the map by a
// fixed 64 slots, so `count` never exceeds `capacity` / 2 after an operation
// and chains stay short. Growth places every entry anew, slot by slot in index
// order and within a bucket from the slot down its chain; it moves the existing
// entries rather than rebuilding them, and takes all the memory it needs before
// it changes anything, so it either completes or leaves the map as it was.
// Capacity never shrinks. The map stores key and value pointers only and never
// frees either.
#include "hmap.h"

#include <cassert>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint64_t fnv_offset_basis = 0xcbf29ce484222325;
constexpr uint64_t fnv_prime = 0x100000001b3;
constexpr uint64_t growth_step = 64;

constexpr uint64_t fnv1a_step(uint64_t h, unsigned char byte) {
    return (h ^ byte) * fnv_prime;
}

bool keys_match(const void *a, const void *b, uint64_t keysize) {
    return std::memcmp(a, b, keysize) == 0;
}

hmap_node *slot_of(const hmap_table *map, uint64_t hash) {
    return &map->buckets[hash % map->capacity];
}

// A heap node for an entry whose hash is already known.
hmap_node *new_node(const void *key, uint64_t hash, void *value) {
    auto *node = static_cast<hmap_node *>(std::calloc(1, sizeof(hmap_node)));
    if (node) {
        node->key = static_cast<const uint8_t *>(key);
        node->hash = hash;
        node->value = value;
    }
    return node;
}

// The entry of `key` in the bucket from the occupied `slot`, or null when the
// key is absent; then `*tail` is the bucket's last entry.
hmap_node *find_entry(hmap_node *slot, const void *key, uint64_t keysize, hmap_node **tail) {
    hmap_node *entry = slot;
    for (;;) {
        if (keys_match(entry->key, key, keysize))
            return entry;
        if (!entry->next)
            break;
        entry = entry->next;
    }
    *tail = entry;
    return nullptr;
}

hmap_node *chain_tail(hmap_node *entry) {
    while (entry->next)
        entry = entry->next;
    return entry;
}

// Growth, first pass: places each entry by its key's hash, computed afresh like
// a new entry's and stored back (the same value while the key bytes stay as the
// caller promised), settles the first entry of each new bucket by copying it
// into `fresh`, and returns how many slot-held entries will need a node because
// their new slot is already taken. The map's layout is not touched.
uint64_t settle_slots(hmap_table *map, hmap_node *fresh, uint64_t fresh_capacity) {
    uint64_t nodes_needed = 0;
    for (uint64_t i = 0; i < map->capacity; i++) {
        hmap_node *slot = &map->buckets[i];
        if (!slot->key)
            continue;
        for (hmap_node *entry = slot; entry; entry = entry->next) {
            entry->hash = hash_fnv1a_64(entry->key, map->keysize);
            hmap_node *target = &fresh[entry->hash % fresh_capacity];
            if (!target->key) {
                target->key = entry->key;
                target->hash = entry->hash;
                target->value = entry->value;
            } else if (entry == slot) {
                nodes_needed++;
            }
        }
    }
    return nodes_needed;
}

// Growth, second pass: walks the entries in the same order and appends each one
// that did not settle in its new slot to that slot's chain. Chain nodes are
// re-linked as they are; a slot-held entry takes a node from `spares`. Chain
// nodes whose entry settled in a slot are released.
void move_chains(hmap_table *map, hmap_node *fresh, uint64_t fresh_capacity, hmap_node *spares) {
    for (uint64_t i = 0; i < map->capacity; i++) {
        hmap_node *slot = &map->buckets[i];
        if (!slot->key)
            continue;
        hmap_node *next = nullptr;
        for (hmap_node *entry = slot; entry; entry = next) {
            next = entry->next;
            hmap_node *target = &fresh[entry->hash % fresh_capacity];
            // Equal key pointers mean equal keys, and keys are unique.
            bool settled = target->key == entry->key;
            if (settled) {
                if (entry != slot)
                    std::free(entry);
                continue;
            }
            hmap_node *node = entry;
            if (entry == slot) {
                node = spares;
                spares = spares->next;
                node->key = entry->key;
                node->hash = entry->hash;
                node->value = entry->value;
            }
            node->next = nullptr;
            chain_tail(target)->next = node;
        }
    }
    assert(!spares);
}

} // namespace

uint64_t hash_fnv1a_64(const void *data, uint64_t len) {
    const auto *bytes = static_cast<const unsigned char *>(data);
    uint64_t h = fnv_offset_basis;
    for (uint64_t i = 0; i < len; i++)
        h = fnv1a_step(h, bytes[i]);
    return h;
}

uint64_t hash_str_fnv1a_64(const char *str) {
    uint64_t h = fnv_offset_basis;
    for (const auto *p = reinterpret_cast<const unsigned char *>(str); *p; p++)
        h = fnv1a_step(h, *p);
    return h;
}

hmap_table *hmap_init(uint64_t keysize) {
    auto *map = static_cast<hmap_table *>(std::calloc(1, sizeof(hmap_table)));
    if (!map)
        return nullptr;
    map->count = 0;
    map->capacity = growth_step;
    map->keysize = keysize;
    map->buckets = static_cast<hmap_node *>(std::calloc(map->capacity, sizeof(hmap_node)));
    if (!map->buckets) {
        std::free(map);
        return nullptr;
    }
    return map;
}

void hmap_deinit(hmap_table *map) {
    if (!map)
        return;
    for (uint64_t i = 0; i < map->capacity; i++)
        hmap_node_deinit(map->buckets[i].next);
    std::free(map->buckets);
    std::free(map);
}

void *hmap_insert(hmap_table *map, const void *key, void *value) {
    // Growth comes first, even when the key turns out to be present.
    if (map->count >= map->capacity / 2 && hmap_expand(map) != 0)
        return nullptr;
    assert(map->count < map->capacity / 2);

    uint64_t hash = hash_fnv1a_64(key, map->keysize);
    hmap_node *slot = slot_of(map, hash);
    if (!slot->key) {
        slot->key = static_cast<const uint8_t *>(key);
        slot->hash = hash;
        slot->value = value;
        map->count++;
        return nullptr;
    }

    hmap_node *tail = nullptr;
    if (hmap_node *entry = find_entry(slot, key, map->keysize, &tail)) {
        void *previous = entry->value;
        entry->value = value;
        return previous;
    }
    hmap_node *node = new_node(key, hash, value);
    if (!node)
        return nullptr;
    tail->next = node;
    map->count++;
    return nullptr;
}

void *hmap_get(hmap_table *map, const void *key) {
    hmap_node *slot = slot_of(map, hash_fnv1a_64(key, map->keysize));
    if (!slot->key)
        return nullptr;
    return hmap_node_search(slot, key, map->keysize);
}

void *hmap_remove(hmap_table *map, const void *key) {
    hmap_node *slot = slot_of(map, hash_fnv1a_64(key, map->keysize));
    if (!slot->key)
        return nullptr;

    if (keys_match(slot->key, key, map->keysize)) {
        void *value = slot->value;
        hmap_node *successor = slot->next;
        if (successor) {
            // The successor's entry moves into the slot; the rest of the chain follows it.
            *slot = *successor;
            std::free(successor);
        } else {
            *slot = hmap_node{};
        }
        map->count--;
        return value;
    }

    for (hmap_node *previous = slot; previous->next; previous = previous->next) {
        hmap_node *node = previous->next;
        if (keys_match(node->key, key, map->keysize)) {
            void *value = node->value;
            previous->next = node->next;
            std::free(node);
            map->count--;
            return value;
        }
    }
    return nullptr;
}

int hmap_expand(hmap_table *map) {
    uint64_t fresh_capacity = map->capacity + growth_step;
    auto *fresh = static_cast<hmap_node *>(std::calloc(fresh_capacity, sizeof(hmap_node)));
    if (!fresh)
        return 1;

    // Take every node the move needs before anything moves.
    uint64_t nodes_needed = settle_slots(map, fresh, fresh_capacity);
    hmap_node *spares = nullptr;
    for (uint64_t i = 0; i < nodes_needed; i++) {
        hmap_node *node = static_cast<hmap_node *>(std::calloc(1, sizeof(hmap_node)));
        if (!node) {
            hmap_node_deinit(spares);
            std::free(fresh);
            return 1;
        }
        node->next = spares;
        spares = node;
    }

    move_chains(map, fresh, fresh_capacity, spares);
    std::free(map->buckets);
    map->buckets = fresh;
    map->capacity = fresh_capacity;
    return 0;
}

hmap_node *hmap_node_init(const void *key, uint64_t keysize, void *value) {
    return new_node(key, hash_fnv1a_64(key, keysize), value);
}

void hmap_node_deinit(hmap_node *node) {
    while (node) {
        hmap_node *next = node->next;
        std::free(node);
        node = next;
    }
}

void *hmap_node_attach(hmap_node *slot, hmap_node *node, uint64_t keysize) {
    hmap_node *tail = nullptr;
    if (hmap_node *entry = find_entry(slot, node->key, keysize, &tail)) {
        void *previous = entry->value;
        entry->value = node->value;
        return previous;
    }
    tail->next = node;
    return nullptr;
}

void *hmap_node_search(hmap_node *node, const void *key, uint64_t keysize) {
    for (; node; node = node->next) {
        if (keys_match(node->key, key, keysize))
            return node->value;
    }
    return nullptr;
}
