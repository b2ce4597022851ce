// Files detached from the extractor: begun by the extractor's thread,
// written, digested and closed through their own handles on any one other
// thread each, and ended by the extractor's thread in the order begun.
//
// The extractor's thread places the entry and takes a slot (begin), one other
// thread writes, digests and closes it through the handle, and the
// extractor's thread ends it (end): reports, the name tree and what a rename
// must still do are that thread's alone. The handle's own descriptor of the
// parent keeps the place begin found for it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "extract_reasons.h"
#include "extract_target.h"

namespace r = extract_reason;

namespace {

struct detached_file {
    extractor_state *ex = nullptr;
    place_of at;  // at.dir is `dir`
    int dir = -1; // the parent, duplicated: the handle's own
    int fd = -1;  // a file not held: its temporary, open until closed; a held
                  // one: its unnamed file, once its contents came whole in one
                  // piece, and sealed when its name was taken
    unsigned slot = 0;
    bool held = false;           // small: made at its name only once its digest checks
    bool closed = false;         // by skorva_extract_file_close
    bool placed = false;         // made at its name when closed
    bool movable = false;        // someone else may move its parent away meanwhile
    beneath::identity parent_id; // its parent as begin found it
    object_id made;              // the file made, when movable
    uint64_t len = 0;
    uint64_t written = 0;
    skorva_cksum cksum{};
    entry_meta meta{};
    skorva_digest digest{};
    sparse_writer writer;
    std::vector<uint8_t> buffer;
    int result = 0; // nonzero once failed: reported when ended
    reason failure;
};

detached_file *file_of(skorva_extract_file *f) {
    return reinterpret_cast<detached_file *>(f);
}

pending_temp &slot_of(const detached_file *f) {
    return f->ex->detached->slots[f->slot];
}

// On the file's thread: the temporary (or the unfinished file made at its
// name) goes, and the failure waits for the end.
int fail_detached(detached_file *f, int result, const reason &r) {
    pending_temp &slot = slot_of(f);
    if (f->fd >= 0) {
        close(f->fd);
        f->fd = -1;
    }
    if (slot.active.load() != 0) {
        unlinkat(slot.dir, slot.name, 0);
        slot.active.store(0);
    }
    if (f->result == 0) {
        f->result = result;
        f->failure = r;
    }
    return f->result;
}

detached_files &detached_of(extractor_state *ex) {
    if (!ex->detached) {
        ex->detached = std::make_unique<detached_files>();
        for (unsigned i = skorva_extract_files_max; i > 0; i--)
            ex->detached->free_slots.push_back(i - 1);
        ex->detached_seen.store(ex->detached.get());
    }
    return *ex->detached;
}

// Give the handle up: its slot, its descriptors, its digest.
void release_detached(detached_file *f) {
    detached_files &d = *f->ex->detached;
    if (f->fd >= 0)
        close(f->fd);
    slot_of(f).active.store(0);
    if (const auto it = d.open.find(f->at.node); it != d.open.end() && --it->second == 0)
        d.open.erase(it);
    d.count--;
    d.free_slots.push_back(f->slot);
    if (f->dir >= 0)
        close(f->dir);
    skorva_digest_deinit(&f->digest);
    delete f;
}

// Place the entry, take a slot, and for a file not held make its temporary.
// 0 with `f` ready for its contents (or f->held false and f->fd -1 when
// skipped: *skipped set), otherwise the result (reported).
int begin_detached(extractor_state *ex, const skorva_node &head, detached_file *f, bool *skipped) {
    detached_files &d = detached_of(ex);
    f->len = head.filetype.file.len.val;
    f->cksum = head.filetype.file.cksum;
    f->meta = meta_of(ex, head);
    place_of &at = f->at;
    if (const int rc = locate(ex, name_of(head.name), &at); rc != 0)
        return rc;
    if (const int rc = existing(ex, at, false); rc >= 0) {
        *skipped = rc == 0;
        return rc;
    }
    if (d.free_slots.empty())
        return report(ex, at.name, 2, {r::too_many_files});
    if (skorva_digest_start(&f->digest, f->cksum.tag) == -1)
        return report(ex, at.name, -1, {r::no_digest_memory});
    f->dir = fcntl(at.dir, F_DUPFD_CLOEXEC, 0);
    if (f->dir < 0)
        return report(ex, at.name, 2, with_errno(r::cannot_create, errno));
    at.dir = f->dir;
    f->movable = ex->maker->parent_may_move();
    f->parent_id = ex->dirs.top_identity();
    int rc = 0;
    const int dir = ex->maker->temp_dir(at, &rc);
    if (dir < 0)
        return rc;
    f->slot = d.free_slots.back();
    pending_temp &slot = d.slots[f->slot];
    slot.active.store(0);
    slot.dir = dir;
    // Where no small file is linked at its name unnamed (a held extraction),
    // it is made under its temporary here as a big one is, and its worker
    // writes and closes it: nothing of it is left for the end to write.
    f->held = f->len <= held_size && ex->maker->links_unnamed();
    if (!f->held) {
        if (!make_temp(ex, slot.name, [&](const char *t) {
                f->fd = openat(dir, t, file_flags, 0600);
                return f->fd >= 0 ? 0 : -1;
            }))
            return report(ex, at.name, 2, with_errno(r::cannot_create, errno));
        slot.active.store(1);
        f->writer.start(f->fd);
    }
    d.free_slots.pop_back();
    d.open[at.node]++;
    d.count++;
    return 0;
}

int write_detached(detached_file *f, const void *data, size_t len) {
    if (f->result != 0 || f->closed)
        return f->result != 0 ? f->result : 2;
    if (len > f->len - f->written)
        return fail_detached(f, 2, {r::too_long});
    skorva_digest_update(&f->digest, data, len);
    const auto *bytes = static_cast<const uint8_t *>(data);
    if (f->held && f->written == 0 && len == f->len) {
        // The whole contents at once: written into the unnamed file from
        // here, which no one can reach before its digest has checked.
        const int fd = make_unnamed(f->dir, unnamed_mode(f->meta));
        if (fd >= 0) {
            f->fd = fd;
            if (!write_all_at(fd, bytes, len, 0))
                return fail_detached(f, 2, with_errno(r::write_failed, errno));
        } else if (errno != EOPNOTSUPP) {
            return fail_detached(f, 2, with_errno(r::cannot_create, errno));
        } else {
            f->buffer.assign(bytes, bytes + len); // the end makes it
        }
    } else if (f->held) {
        f->buffer.insert(f->buffer.end(), bytes, bytes + len);
    } else if (!f->writer.write(bytes, len)) {
        return fail_detached(f, 2, with_errno(r::write_failed, errno));
    }
    f->written += len;
    return 0;
}

// The new file `fd` given the held contents. 0 or the result.
int fill_held(detached_file *f, int fd) {
    f->fd = fd;
    if (!write_all_at(fd, f->buffer.data(), f->buffer.size(), 0))
        return fail_detached(f, 2, with_errno(r::write_failed, errno));
    return 0;
}

// Metadata on the open descriptor (and, where the parent may move away,
// the file's inode noted). 0 or the result.
int meta_detached(detached_file *f) {
    meta_problem mp;
    if (!set_metadata(f->fd, -1, nullptr, f->meta, f->ex->same_owner, &mp, &f->ex->xattrs))
        return fail_detached(f, 2, with_errno(mp.why, mp.error));
    struct stat st;
    if (f->movable) {
        if (fstat(f->fd, &st) != 0)
            return fail_detached(f, 2, with_errno(r::write_failed, errno));
        f->made = identity_of(st);
    }
    return 0;
}

// Metadata on the open descriptor, then close it. 0 or the result.
int seal_detached(detached_file *f) {
    if (const int rc = meta_detached(f); rc != 0)
        return rc;
    const int fd = f->fd;
    f->fd = -1;
    if (close(fd) != 0)
        return fail_detached(f, 2, with_errno(r::write_failed, errno));
    return 0;
}

// A held file whose digest checked, made unnamed in its parent (unless its
// contents were written there as they came), sealed, and linked at its name
// when that is free. Otherwise it stays open and unnamed
// for the end to put in place (or, where unnamed files cannot be had, the
// end makes it). 0 or the result.
int link_detached(detached_file *f) {
    int fd = f->fd; // made and written as its contents came
    if (fd < 0) {
        fd = make_unnamed(f->dir, unnamed_mode(f->meta));
        if (fd < 0)
            return errno == EOPNOTSUPP ? 0
                                       : fail_detached(f, 2, with_errno(r::cannot_create, errno));
        if (const int rc = fill_held(f, fd); rc != 0)
            return rc;
    }
    if (const int rc = meta_detached(f); rc != 0)
        return rc;
    if (f->ex->hook)
        f->ex->hook("made");
    const char *base = f->at.base.c_str();
    if (link_unnamed(fd, f->dir, base) != 0) {
        if (errno == EEXIST)
            return 0; // the end renames it into place, or keeps what is there
        if (errno != EOPNOTSUPP)
            return fail_detached(f, 2, with_errno(r::cannot_place, errno));
        close(fd);
        f->fd = -1;
        return 0;
    }
    f->fd = -1;
    f->placed = true;
    f->buffer = {};
    if (close(fd) != 0) {
        unlinkat(f->dir, base, 0);
        f->placed = false;
        return fail_detached(f, 2, with_errno(r::write_failed, errno));
    }
    return 0;
}

int close_detached(detached_file *f) {
    if (f->closed)
        return f->result;
    f->closed = true;
    if (f->result != 0)
        return f->result;
    if (f->written != f->len)
        return fail_detached(f, 1, {r::cut_short});
    if (skorva_digest_check(&f->digest, &f->cksum) != 0)
        return fail_detached(f, 1, {r::damaged_contents});
    if (!f->held) {
        if (!f->writer.finish())
            return fail_detached(f, 2, with_errno(r::write_failed, errno));
        return seal_detached(f); // the rename waits for the end
    }
    if (!f->ex->maker->links_unnamed())
        return 0; // the end makes it where it waits
    return link_detached(f);
}

// On the extractor's thread: the held file not yet at its name given a
// temporary in its slot's directory: the unnamed file linked there, or a new
// file made there with the contents. 0 or the result (reported).
int name_held(extractor_state *ex, detached_file *f) {
    pending_temp &slot = slot_of(f);
    if (f->fd >= 0) {
        if (!make_temp(ex, slot.name,
                       [&](const char *t) { return link_unnamed(f->fd, slot.dir, t); }))
            return report(ex, f->at.name, 2, with_errno(r::cannot_place, errno));
        slot.active.store(1);
        const int fd = f->fd;
        f->fd = -1;
        if (close(fd) != 0)
            return report(ex, f->at.name, fail_detached(f, 2, with_errno(r::write_failed, errno)),
                          f->failure);
        return 0;
    }
    int fd = -1;
    if (!make_temp(ex, slot.name, [&](const char *t) {
            fd = openat(slot.dir, t, file_flags, 0600);
            return fd >= 0 ? 0 : -1;
        }))
        return report(ex, f->at.name, 2, with_errno(r::cannot_create, errno));
    slot.active.store(1);
    if (fill_held(f, fd) != 0 || seal_detached(f) != 0)
        return report(ex, f->at.name, f->result, f->failure);
    return 0;
}

// On the extractor's thread: what is left of putting the file in place, and
// where its parent could have been moved away meanwhile, the check that it
// stayed.
int end_detached(extractor_state *ex, detached_file *f) {
    close_detached(f);
    if (f->result != 0)
        return report(ex, f->at.name, f->result, f->failure);
    if (!f->placed) {
        const bool unnamed = f->held && f->fd >= 0; // made, and met the hook, when closed
        if (f->held)
            if (const int rc = name_held(ex, f); rc != 0)
                return rc;
        if (!unnamed && ex->hook)
            ex->hook("made");
        pending_temp &slot = slot_of(f);
        const int rc = ex->maker->settle(f->at, slot.dir, slot.name);
        slot.active.store(0);
        if (rc != 0)
            return rc;
    }
    if (f->movable && !parent_stayed(ex, f->at, f->parent_id))
        return made_elsewhere(ex, f->at, f->dir, f->made);
    if (f->placed) // otherwise settling marked what it did
        mark_made(ex, f->at.node, false);
    return 0;
}

int waits(extractor_state *ex, const skorva_node &node) {
    if (!ex->detached || ex->detached->count == 0)
        return 0;
    if (node.filetype.tag == hardlink)
        return 1;
    detached_files &d = *ex->detached;
    if (split_member_name(name_of(node.name), &d.parts) != nullptr)
        return 0;
    name_tree::id n = name_tree::root;
    for (const std::string_view part : d.parts) {
        n = ex->names.find(n, part);
        if (n == name_tree::none)
            return 0;
        if (d.open.count(n) != 0)
            return 1;
    }
    return 0;
}

} // namespace

int skorva_extractor_waits(skorva_extractor *handle, const skorva_node *node) {
    if (handle == nullptr || node == nullptr)
        return 0;
    try {
        return waits(state_of(handle), *node);
    } catch (const std::bad_alloc &) {
        return 1; // waiting is always sound
    }
}

int skorva_extractor_begin_file(skorva_extractor *handle, const skorva_node *head,
                                skorva_extract_file **out) {
    if (out != nullptr)
        *out = nullptr;
    if (handle == nullptr || head == nullptr || out == nullptr || head->filetype.tag != regular)
        return 2;
    extractor_state *ex = state_of(handle);
    if (ex->maker == nullptr)
        return 2; // a plan writes no file
    abandon(ex);
    struct next_ext_spent {
        extractor_state *ex;
        ~next_ext_spent() {
            ex->next_ext.reset();
            ex->next_nsec = 0;
        }
    } spent{ex};
    detached_file *f = nullptr;
    try {
        f = new detached_file;
        f->ex = ex;
        bool skipped = false;
        const int rc = begin_detached(ex, *head, f, &skipped);
        if (rc == 0 && !skipped) {
            *out = reinterpret_cast<skorva_extract_file *>(f);
            return 0;
        }
        if (f->fd >= 0) {
            close(f->fd);
            unlinkat(ex->detached->slots[f->slot].dir, ex->detached->slots[f->slot].name, 0);
        }
        if (f->dir >= 0)
            close(f->dir);
        skorva_digest_deinit(&f->digest);
        delete f;
        return rc;
    } catch (const std::bad_alloc &) {
        if (f != nullptr) {
            if (f->dir >= 0)
                close(f->dir);
            skorva_digest_deinit(&f->digest);
            delete f;
        }
        return out_of_memory(ex);
    }
}

int skorva_extract_file_write(skorva_extract_file *file, const void *data, size_t len) {
    if (file == nullptr || (data == nullptr && len > 0))
        return 2;
    detached_file *f = file_of(file);
    try {
        return write_detached(f, data, len);
    } catch (const std::bad_alloc &) {
        return fail_detached(f, -1, {r::out_of_memory});
    }
}

int skorva_extract_file_close(skorva_extract_file *file) {
    if (file == nullptr)
        return 2;
    return close_detached(file_of(file));
}

int skorva_extractor_end_file(skorva_extractor *handle, skorva_extract_file *file) {
    if (handle == nullptr || file == nullptr)
        return 2;
    extractor_state *ex = state_of(handle);
    detached_file *f = file_of(file);
    int rc;
    try {
        rc = end_detached(ex, f);
    } catch (const std::bad_alloc &) {
        fail_detached(f, -1, {r::out_of_memory});
        rc = out_of_memory(ex);
    }
    release_detached(f);
    report_xattr_failures(ex);
    return rc;
}

void skorva_extractor_drop_file(skorva_extractor *handle, skorva_extract_file *file) {
    if (handle == nullptr || file == nullptr)
        return;
    detached_file *f = file_of(file);
    if (f->placed) // whole and sound already: it stays
        mark_made(state_of(handle), f->at.node, false);
    else
        fail_detached(f, 2, {""});
    release_detached(f);
}

void skorva_extractor_remove_file_temporaries(skorva_extractor *handle) {
    if (handle == nullptr)
        return;
    detached_files *d = state_of(handle)->detached_seen.load();
    if (d == nullptr)
        return;
    const int err = errno;
    for (pending_temp &slot : d->slots)
        if (slot.active.exchange(0) != 0)
            unlinkat(slot.dir, slot.name, 0);
    errno = err;
}
