// The hard-link registry.
//
// Invariants: `head` is the newest element and every element was registered
// after the one its `next` points to; every walk, insertion and release of the
// list happens under the caller's mutex, and no public operation calls another
// while holding it (the unlocked walk below is shared instead).
#include "linklist.h"

#include <cstdlib>

// The newest element for (dev, ino); the caller holds the lock.
static skorva_link *find_locked(const skorva_linklist *links, uint64_t dev, uint64_t ino) {
    for (skorva_link *link = links->head; link != nullptr; link = link->next)
        if (link->ino == ino && link->dev == dev)
            return link;
    return nullptr;
}

void skorva_linklist_push(skorva_linklist *links, skorva_link *link) {
    pthread_mutex_lock(links->mutex);
    link->next = links->head;
    links->head = link;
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
        *link = skorva_link{links->head, dev, ino, path};
        links->head = link;
    }
    pthread_mutex_unlock(links->mutex);
    return first;
}

void skorva_linklist_drain(skorva_linklist *links) {
    pthread_mutex_lock(links->mutex);
    skorva_link *link = links->head;
    while (link != nullptr) {
        skorva_link *next = link->next;
        free(link);
        link = next;
    }
    links->head = nullptr;
    pthread_mutex_unlock(links->mutex);
}
