// The hard-link registry.
//
// Invariants: `head` is the newest element and every element was registered
// after the one its `next` points to; every walk, insertion and release of the
// list happens under the caller's mutex, and no public operation calls another
// while holding it (the locked helpers below are shared instead).
//
// The index is an open-addressing table of element pointers with linear
// probing: while `head` is not null, `index` is either null (no memory could
// be had for it; lookups then walk the list) or holds, for every object in
// the list, exactly its newest element. Its capacity is a power of two and at
// least twice its count, so every probe ends at an empty slot. Removal shifts
// the following run back instead of leaving markers.
#include "linklist.h"

#include <cstdlib>

struct skorva_link_index {
    size_t capacity; // a power of two
    size_t count;
    skorva_link **slots;
};

static constexpr size_t first_capacity = 64;

// A well-mixed hash of the pair, whose low bits pick the slot.
static size_t hash_of(uint64_t dev, uint64_t ino) {
    uint64_t h = ino ^ (dev * 0x9E3779B97F4A7C15ull);
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ull;
    h ^= h >> 33;
    return (size_t)h;
}

static bool same_key(const skorva_link *link, uint64_t dev, uint64_t ino) {
    return link->ino == ino && link->dev == dev;
}

static void index_free(skorva_link_index *index) {
    if (index != nullptr)
        free(index->slots);
    free(index);
}

static skorva_link_index *index_new(size_t capacity) {
    auto *index = (skorva_link_index *)malloc(sizeof(skorva_link_index));
    if (index == nullptr)
        return nullptr;
    index->slots = (skorva_link **)calloc(capacity, sizeof(skorva_link *));
    if (index->slots == nullptr) {
        free(index);
        return nullptr;
    }
    index->capacity = capacity;
    index->count = 0;
    return index;
}

// The slot that holds (dev, ino), or the empty slot where it would go.
static size_t index_slot(const skorva_link_index *index, uint64_t dev, uint64_t ino) {
    const size_t mask = index->capacity - 1;
    size_t i = hash_of(dev, ino) & mask;
    while (index->slots[i] != nullptr && !same_key(index->slots[i], dev, ino))
        i = (i + 1) & mask;
    return i;
}

// Double the table, every entry placed anew; false (table unchanged) without memory.
static bool index_grow(skorva_link_index *index) {
    skorva_link_index *bigger = index_new(index->capacity * 2);
    if (bigger == nullptr)
        return false;
    for (size_t i = 0; i < index->capacity; i++) {
        skorva_link *link = index->slots[i];
        if (link != nullptr)
            bigger->slots[index_slot(bigger, link->dev, link->ino)] = link;
    }
    free(index->slots);
    index->slots = bigger->slots;
    index->capacity = bigger->capacity;
    free(bigger);
    return true;
}

// Make `link` the object's entry; false when the table could not grow.
static bool index_put(skorva_link_index *index, skorva_link *link) {
    if ((index->count + 1) * 2 > index->capacity && !index_grow(index))
        return false;
    const size_t i = index_slot(index, link->dev, link->ino);
    if (index->slots[i] == nullptr)
        index->count++;
    index->slots[i] = link;
    return true;
}

// Empty slot `i` and move back every entry of the run after it that may live
// at or before it, so that no probe stops early.
static void index_erase(skorva_link_index *index, size_t i) {
    const size_t mask = index->capacity - 1;
    index->slots[i] = nullptr;
    index->count--;
    for (size_t j = (i + 1) & mask; index->slots[j] != nullptr; j = (j + 1) & mask) {
        skorva_link *link = index->slots[j];
        const size_t home = hash_of(link->dev, link->ino) & mask;
        // `link` may move to the hole when its home is not in (i, j].
        const bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
        if (!stays) {
            index->slots[i] = link;
            index->slots[j] = nullptr;
            i = j;
        }
    }
}

// Put `link` at the front of the list and into the index; the caller holds
// the lock. An index that cannot take it is dropped: lookups walk instead.
static void push_locked(skorva_linklist *links, skorva_link *link) {
    if (links->head == nullptr)
        links->index = index_new(first_capacity);
    link->next = links->head;
    links->head = link;
    if (links->index != nullptr && !index_put(links->index, link)) {
        index_free(links->index);
        links->index = nullptr;
    }
}

// The newest element for (dev, ino); the caller holds the lock.
static skorva_link *find_locked(const skorva_linklist *links, uint64_t dev, uint64_t ino) {
    if (links->head == nullptr)
        return nullptr;
    if (const skorva_link_index *index = links->index)
        return index->slots[index_slot(index, dev, ino)];
    for (skorva_link *link = links->head; link != nullptr; link = link->next)
        if (same_key(link, dev, ino))
            return link;
    return nullptr;
}

void skorva_linklist_push(skorva_linklist *links, skorva_link *link) {
    pthread_mutex_lock(links->mutex);
    push_locked(links, link);
    pthread_mutex_unlock(links->mutex);
}

skorva_link *skorva_linklist_get(skorva_linklist *links, uint64_t dev, uint64_t ino) {
    pthread_mutex_lock(links->mutex);
    skorva_link *link = find_locked(links, dev, ino);
    pthread_mutex_unlock(links->mutex);
    return link;
}

const char *skorva_linklist_get_or_put(skorva_linklist *links, uint64_t dev, uint64_t ino,
                                       const char *path) {
    pthread_mutex_lock(links->mutex);
    const char *first = nullptr;
    if (const skorva_link *known = find_locked(links, dev, ino)) {
        first = known->path;
    } else if (auto *link = (skorva_link *)malloc(sizeof(skorva_link))) {
        *link = skorva_link{nullptr, dev, ino, path};
        push_locked(links, link);
    }
    pthread_mutex_unlock(links->mutex);
    return first;
}

void skorva_linklist_forget(skorva_linklist *links, uint64_t dev, uint64_t ino, const char *path) {
    pthread_mutex_lock(links->mutex);
    skorva_link **at = &links->head;
    while (*at != nullptr && !(same_key(*at, dev, ino) && (*at)->path == path))
        at = &(*at)->next;
    if (skorva_link *gone = *at) {
        *at = gone->next;
        if (skorva_link_index *index = links->index) {
            const size_t i = index_slot(index, dev, ino);
            if (index->slots[i] == gone) {
                // An older element of the object, if any, is its entry again.
                skorva_link *older = gone->next;
                while (older != nullptr && !same_key(older, dev, ino))
                    older = older->next;
                if (older != nullptr)
                    index->slots[i] = older;
                else
                    index_erase(index, i);
            }
        }
        free(gone);
        if (links->head == nullptr) {
            index_free(links->index);
            links->index = nullptr;
        }
    }
    pthread_mutex_unlock(links->mutex);
}

void skorva_linklist_drain(skorva_linklist *links) {
    pthread_mutex_lock(links->mutex);
    skorva_link *link = links->head;
    while (link != nullptr) {
        skorva_link *next = link->next;
        free(link);
        link = next;
    }
    if (links->head != nullptr)
        index_free(links->index);
    links->head = nullptr;
    links->index = nullptr;
    pthread_mutex_unlock(links->mutex);
}
