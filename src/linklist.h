// The hard-link registry: objects with more than one link that node creation
// has met, keyed by (device, inode), each with the path it was first met under.
//
// A singly linked list, newest first, guarded by a mutex that the caller
// provides, initialises and destroys, with an index that finds an object in
// constant time. Set `mutex` and `head = nullptr` before first use (the index
// is made with the first element, so it needs no setting). The registry owns
// its elements and index, never the path strings: the caller keeps every path
// it hands in valid until skorva_linklist_drain.
#ifndef SKORVA_LINKLIST_H
#define SKORVA_LINKLIST_H

#include <pthread.h>

#include <cstdint>

struct skorva_link {
    skorva_link *next;
    uint64_t dev;
    uint64_t ino;
    const char *path;
};

struct skorva_link_index;

struct skorva_linklist {
    pthread_mutex_t *mutex;
    skorva_link *head;
    // The registry's own; meaningful only while `head` is not null.
    skorva_link_index *index;
};

// Add `link` (from malloc, dev/ino/path set) at the front; the registry owns it.
void skorva_linklist_push(skorva_linklist *links, skorva_link *link);

// The newest element for (dev, ino), or null. It stays valid until drained.
skorva_link *skorva_linklist_get(skorva_linklist *links, uint64_t dev, uint64_t ino);

// The first path of a known (dev, ino), or null after registering `path` for
// it (by pointer, not copied). Lookup and insertion happen under one lock, so
// of several threads meeting one object exactly one gets null. Null also when
// no memory could be had for the element; nothing is registered then.
const char *skorva_linklist_get_or_put(skorva_linklist *links, uint64_t dev, uint64_t ino,
                                       const char *path);

// Remove and release the element for (dev, ino) whose path is `path` (the
// same pointer), so that a name that could not be stored is not named by
// later links; an older element for the object is found again. Nothing
// happens when there is none. Walks the list: meant for failures only.
void skorva_linklist_forget(skorva_linklist *links, uint64_t dev, uint64_t ino, const char *path);

// Release every element; the registry is empty and usable again. Must not run
// while another thread still uses the registry or anything it returned.
void skorva_linklist_drain(skorva_linklist *links);

#endif
