// Keys and values for the hash map tests: 8-byte keys at stable addresses,
// and searches for keys that share a bucket.
#ifndef SKORVA_TESTS_HMAP_KEYS_H
#define SKORVA_TESTS_HMAP_KEYS_H

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "hmap.h"

namespace hmap_test {

using map_ptr = std::unique_ptr<hmap_table, decltype(&hmap_deinit)>;

inline map_ptr make_map(uint64_t keysize) {
    return map_ptr(hmap_init(keysize), &hmap_deinit);
}

inline uint64_t bucket_of(uint64_t key, uint64_t capacity) {
    return hash_fnv1a_64(&key, sizeof key) % capacity;
}

// `n` distinct key values, from `start` upwards, that share one bucket of a
// map with `capacity` slots.
inline std::vector<uint64_t> keys_in_one_bucket(std::size_t n, uint64_t capacity,
                                                uint64_t start = 0) {
    std::map<uint64_t, std::vector<uint64_t>> by_bucket;
    for (uint64_t k = start;; k++) {
        auto &group = by_bucket[bucket_of(k, capacity)];
        group.push_back(k);
        if (group.size() == n)
            return group;
    }
}

// Key values and one value object per key, both at addresses that stay put.
class key_set {
  public:
    explicit key_set(std::vector<uint64_t> keys)
        : keys_(std::move(keys)), values_(keys_.size() * 2) {}
    // Moving keeps the addresses; a copy would not.
    key_set(key_set &&) = default;
    key_set(const key_set &) = delete;
    key_set &operator=(const key_set &) = delete;
    // `n` distinct random key values. (Consecutive small integers would not
    // do: their hashes differ by multiples of one odd number, so they spread
    // over the slots without ever sharing a bucket.)
    static key_set random(std::size_t n, uint64_t seed = 1) {
        std::mt19937_64 rng(seed);
        std::set<uint64_t> seen;
        std::vector<uint64_t> keys;
        while (keys.size() < n) {
            uint64_t k = rng();
            if (seen.insert(k).second)
                keys.push_back(k);
        }
        return key_set(std::move(keys));
    }

    std::size_t size() const { return keys_.size(); }
    const uint64_t *key(std::size_t i) const { return &keys_.at(i); }
    // Two distinct values per key, to tell a replaced value from the first.
    void *value(std::size_t i) { return &values_.at(i); }
    void *other_value(std::size_t i) { return &values_.at(keys_.size() + i); }

  private:
    std::vector<uint64_t> keys_;
    std::vector<int> values_;
};

} // namespace hmap_test

#endif
