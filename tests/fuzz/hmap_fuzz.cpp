// The hash map driven by a program read from the input, checked against
// std::unordered_map after every step.
//
// Input: one byte that picks the key size (low three bits) and whether the
// program runs on a map or on one bare chain of nodes (bit 3: insertions then
// go through hmap_node_init and hmap_node_attach, lookups through
// hmap_node_search, and removal and growth are lookups too), then operations. Each operation is
// one byte (low three bits: 0-2 insert, 3-4 get, 5-6 remove, 7 grow) followed
// by its key: either `keysize` fresh bytes of the input, which stay in place
// for the whole run and so may serve as keys, or (bit 3 set) one byte that
// picks a key used before, so the same key pointer comes back. Values are
// distinct non-null numbers. Growth on request is honoured a few times per
// input only (every growth costs a pass over all slots, and the slots grow
// without bound); later requests become lookups. The map's layout is checked
// at every growth, every 256 operations and at the end.
#include <string>
#include <unordered_map>
#include <vector>

#include "fuzz_common.h"
#include "hmap.h"

namespace {

constexpr uint64_t key_sizes[8] = {0, 1, 1, 2, 2, 3, 8, 16};
constexpr unsigned max_requested_growths = 8;
constexpr std::size_t max_chain = 256;

// An implementation of 64-bit FNV-1a of its own, to check the map's hashes by.
uint64_t fnv1a(const uint8_t *key, uint64_t len) {
    uint64_t h = 0xcbf29ce484222325;
    for (uint64_t i = 0; i < len; i++)
        h = (h ^ key[i]) * 0x100000001b3;
    return h;
}

class driver {
  public:
    explicit driver(uint64_t keysize) : keysize_(keysize), map_(hmap_init(keysize)) {
        FUZZ_CHECK(map_ != nullptr);
        FUZZ_CHECK(map_->capacity == 64 && map_->count == 0 && map_->keysize == keysize);
        check_layout();
    }
    ~driver() { hmap_deinit(map_); }
    driver(const driver &) = delete;
    driver &operator=(const driver &) = delete;

    void insert(const uint8_t *key) {
        const uint64_t capacity = map_->capacity;
        const bool grows = map_->count >= capacity / 2;
        void *value = next_value();
        void *previous = hmap_insert(map_, key, value);
        auto [it, fresh] = model_.try_emplace(as_string(key), value);
        FUZZ_CHECK(previous == (fresh ? nullptr : it->second));
        it->second = value;
        FUZZ_CHECK(map_->capacity == capacity + (grows ? 64 : 0));
        if (grows)
            check_layout();
        FUZZ_CHECK(hmap_get(map_, key) == value);
    }

    void get(const uint8_t *key) {
        auto it = model_.find(as_string(key));
        FUZZ_CHECK(hmap_get(map_, key) == (it == model_.end() ? nullptr : it->second));
    }

    void remove(const uint8_t *key) {
        auto it = model_.find(as_string(key));
        void *expected = it == model_.end() ? nullptr : it->second;
        const uint64_t capacity = map_->capacity;
        FUZZ_CHECK(hmap_remove(map_, key) == expected);
        if (it != model_.end())
            model_.erase(it);
        FUZZ_CHECK(map_->capacity == capacity);
        FUZZ_CHECK(hmap_get(map_, key) == nullptr);
    }

    void grow() {
        const uint64_t capacity = map_->capacity;
        FUZZ_CHECK(hmap_expand(map_) == 0);
        FUZZ_CHECK(map_->capacity == capacity + 64);
        check_layout();
    }

    // After every operation.
    void check_counts() const {
        FUZZ_CHECK(map_->count == model_.size());
        FUZZ_CHECK(map_->capacity % 64 == 0 && map_->capacity >= 64);
        FUZZ_CHECK(map_->keysize == keysize_);
    }

    // Every entry in the bucket of its hash, with its hash and its value, empty
    // slots all zero, as many entries as the model holds, and every key of the
    // model found; together these leave no room for a key stored twice.
    void check_layout() const {
        check_counts();
        FUZZ_CHECK(map_->count <= map_->capacity / 2);
        uint64_t entries = 0;
        for (uint64_t i = 0; i < map_->capacity; i++) {
            const hmap_node &slot = map_->buckets[i];
            if (slot.key == nullptr) {
                FUZZ_CHECK(slot.next == nullptr && slot.hash == 0 && slot.value == nullptr);
                continue;
            }
            for (const hmap_node *e = &slot; e != nullptr; e = e->next) {
                FUZZ_CHECK(e->key != nullptr && e->value != nullptr);
                FUZZ_CHECK(e->hash == fnv1a(e->key, keysize_));
                FUZZ_CHECK(e->hash % map_->capacity == i);
                auto it = model_.find(as_string(e->key));
                FUZZ_CHECK(it != model_.end() && it->second == e->value);
                entries++;
            }
        }
        FUZZ_CHECK(entries == map_->count);
        for (const auto &[key, value] : model_)
            FUZZ_CHECK(hmap_get(map_, key.data()) == value);
    }

  private:
    std::string as_string(const uint8_t *key) const {
        return std::string(reinterpret_cast<const char *>(key), keysize_);
    }
    void *next_value() { return reinterpret_cast<void *>(++values_); }

    uint64_t keysize_;
    hmap_table *map_;
    std::unordered_map<std::string, void *> model_;
    uintptr_t values_ = 0;
};

// One bucket: a slot held by value and the chain of nodes behind it, built
// with the node operations alone. New keys end the chain in the order they
// came; a key met again takes the new value where it stands. New keys past
// the 256th are looked up instead.
class chain_driver {
  public:
    explicit chain_driver(uint64_t keysize) : keysize_(keysize) {}
    ~chain_driver() { hmap_node_deinit(slot_.next); }
    chain_driver(const chain_driver &) = delete;
    chain_driver &operator=(const chain_driver &) = delete;

    void insert(const uint8_t *key) {
        if (order_.size() == max_chain && !model_.contains(as_string(key)))
            return get(key); // every step walks the chain: keep it short
        void *value = reinterpret_cast<void *>(++values_);
        auto [it, fresh] = model_.try_emplace(as_string(key), value);
        if (slot_.key == nullptr) {
            slot_ = hmap_node{nullptr, key, fnv1a(key, keysize_), value};
            order_.push_back(it->first);
            return;
        }
        hmap_node *node = hmap_node_init(key, keysize_, value);
        FUZZ_CHECK(node != nullptr);
        FUZZ_CHECK(node->key == key && node->value == value && node->next == nullptr);
        FUZZ_CHECK(node->hash == fnv1a(key, keysize_));
        void *previous = hmap_node_attach(&slot_, node, keysize_);
        if (fresh) {
            FUZZ_CHECK(previous == nullptr);
            order_.push_back(it->first);
        } else {
            FUZZ_CHECK(previous == it->second);
            it->second = value;
            hmap_node_deinit(node); // not linked anywhere
        }
    }

    void get(const uint8_t *key) {
        auto it = model_.find(as_string(key));
        void *expected = it == model_.end() ? nullptr : it->second;
        FUZZ_CHECK((slot_.key ? hmap_node_search(&slot_, key, keysize_) : nullptr) == expected);
    }

    void check() const {
        std::size_t i = 0;
        for (const hmap_node *n = slot_.key ? &slot_ : nullptr; n != nullptr; n = n->next, i++) {
            FUZZ_CHECK(i < order_.size() && as_string(n->key) == order_[i]);
            FUZZ_CHECK(n->value == model_.at(order_[i]));
        }
        FUZZ_CHECK(i == order_.size());
    }

  private:
    std::string as_string(const uint8_t *key) const {
        return std::string(reinterpret_cast<const char *>(key), keysize_);
    }

    uint64_t keysize_;
    hmap_node slot_{};
    std::unordered_map<std::string, void *> model_;
    std::vector<std::string> order_;
    uintptr_t values_ = 0;
};

// Reads the operations after the first byte and hands each, with its key, to
// `step(op, key)`; stops where the input cannot hold the next key.
template <typename Step>
void run_program(const uint8_t *data, std::size_t size, uint64_t keysize, Step step) {
    std::vector<const uint8_t *> keys; // earlier keys, in place in the input
    std::size_t pos = 1;
    while (pos < size) {
        const uint8_t op = data[pos++];
        const uint8_t *key = nullptr;
        if ((op & 8) && !keys.empty()) {
            if (pos >= size)
                break;
            key = keys[data[pos++] % keys.size()];
        } else {
            if (size - pos < keysize)
                break;
            key = data + pos;
            pos += keysize;
            keys.push_back(key);
        }
        step(op & 7, key);
    }
}

void chain_program(const uint8_t *data, std::size_t size, uint64_t keysize) {
    chain_driver chain(keysize);
    run_program(data, size, keysize, [&](uint8_t op, const uint8_t *key) {
        if (op <= 2)
            chain.insert(key);
        else
            chain.get(key);
    });
    chain.check();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    if (size == 0)
        return 0;
    const uint64_t keysize = key_sizes[data[0] & 7];
    FUZZ_CHECK(hash_fnv1a_64(data, size) == fnv1a(data, size));
    if (data[0] & 8) {
        chain_program(data, size, keysize);
        return 0;
    }
    driver map(keysize);

    unsigned growths = 0, step = 0;
    run_program(data, size, keysize, [&](uint8_t op, const uint8_t *key) {
        switch (op) {
        case 0:
        case 1:
        case 2:
            map.insert(key);
            break;
        case 5:
        case 6:
            map.remove(key);
            break;
        case 7:
            if (growths < max_requested_growths) {
                growths++;
                map.grow();
                break;
            }
            [[fallthrough]];
        default:
            map.get(key);
            break;
        }
        map.check_counts();
        if (++step % 256 == 0)
            map.check_layout();
    });
    map.check_layout();
    return 0;
}
