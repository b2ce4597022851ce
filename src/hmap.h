// 64-bit FNV-1a hashing and a chained hash map with fixed-length keys.
//
// The map stores key pointers and value pointers; it never copies key bytes
// and never frees a key or a value. Keys are compared with memcmp over the
// map's key size. Keys and values must be non-null (a null key marks an empty
// slot, a null result means "no value"). One thread at a time per map.
#ifndef SKORVA_HMAP_H
#define SKORVA_HMAP_H

#include <cstdint>

// FNV-1a-64 of `len` bytes at `data` (data may be null when len is 0).
uint64_t hash_fnv1a_64(const void *data, uint64_t len);
// FNV-1a-64 of the bytes of `str` before its first zero byte.
uint64_t hash_str_fnv1a_64(const char *str);

// One entry, and also one bucket slot: a slot holds its bucket's first entry
// by value, later entries hang from `next`. An empty slot is all zero.
struct hmap_node {
    hmap_node *next;
    const uint8_t *key;
    uint64_t hash;
    void *value;
};

struct hmap_table {
    uint64_t capacity;  // slots in `buckets`: 64, plus 64 per growth
    uint64_t count;     // entries; never above capacity / 2 after an operation
    uint64_t keysize;   // bytes of every key, fixed for the map's life
    hmap_node *buckets; // `capacity` slots held by value
};

// A new empty map of 64 slots, or null when memory cannot be had.
hmap_table *hmap_init(uint64_t keysize);
// Release the map, its slots and chain nodes; keys and values are untouched.
void hmap_deinit(hmap_table *map);
// Map `key` to `value`. Grows first when count >= capacity / 2. Returns the
// key's previous value, or null for a new key and when memory ran out (then
// nothing is inserted).
void *hmap_insert(hmap_table *map, const void *key, void *value);
// The value of `key`, or null when it is absent.
void *hmap_get(hmap_table *map, const void *key);
// Remove `key`; returns its value, or null (and nothing changes) when absent.
void *hmap_remove(hmap_table *map, const void *key);
// Grow by 64 slots and place every entry anew. 0 on success; 1 when memory
// cannot be had, with the map unchanged.
int hmap_expand(hmap_table *map);

// A new node for key/value with the key's hash and no successor, or null.
hmap_node *hmap_node_init(const void *key, uint64_t keysize, void *value);
// Release `node` and every node after it along `next`; null is ignored.
void hmap_node_deinit(hmap_node *node);
// Along the chain from the occupied `slot`: when an entry has node's key, give
// it node's value and return the old one (node is not linked; the caller frees
// it); otherwise append node at the end and return null.
void *hmap_node_attach(hmap_node *slot, hmap_node *node, uint64_t keysize);
// The value of the first entry from `node` along `next` whose key matches, or null.
void *hmap_node_search(hmap_node *node, const void *key, uint64_t keysize);

#endif
