// Putting one entry on disk (part of the library, not installed): its
// temporary name, its owner, mode and time, its contents with holes, and the
// rename into place.
#ifndef SKORVA_EXTRACT_ENTRY_H
#define SKORVA_EXTRACT_ENTRY_H

#include <sys/types.h>

#include <atomic>
#include <cstdint>

#include "skorva.h"

// The permission bits an entry is given: the stored twelve bits; where the
// mode word did not carry 0040, 0100 and 0200 (an earlier writer's word),
// those are filled so that the owner can read and write it and enter a
// directory; set-user-ID and set-group-ID only when `owned`.
mode_t extract_mode(uint16_t stored, skorva_filetype kind, bool owned);

// Owner, mode and time of an entry.
struct entry_meta {
    uint32_t uid;
    uint32_t gid;
    uint64_t mtime;
    uint16_t mode;
    skorva_filetype kind;
};

// Why setting metadata failed: a fixed text and the errno.
struct meta_problem {
    const char *why;
    int error;
};

// Give the object its owner (with `same_owner`; a stored 0xFFFFFFFF restores
// nothing, so the object stays the caller's and loses its set-ID bits), then
// its mode (not for a symbolic link), then its time. Through `fd` when it is
// open, otherwise through `name` in `dir` without following a link. True, or
// false with `problem` set.
bool set_metadata(int fd, int dir, const char *name, const entry_meta &meta, bool same_owner,
                  meta_problem *problem);

// The temporary of the entry in progress, as a signal handler may read it:
// `name` and `dir` are written before `active` is set, and `active` is
// cleared before either changes again.
struct pending_temp {
    std::atomic<int> active{0};
    int dir = -1;
    char name[256] = {}; // a temporary name, or the final name of a file made in place
    static_assert(std::atomic<int>::is_always_lock_free);
};

// Temporary names `.skorva-PID-N`, the process ID taken once.
class temp_names {
  public:
    temp_names();
    // Write the next name into `out` (at least 48 bytes).
    void next(char *out);

  private:
    unsigned long pid_;
    unsigned long counter_ = 0;
};

// Write `len` bytes at `data` to `fd` at offset `at`, retrying short writes
// and interrupts. False with errno on failure.
bool write_all_at(int fd, const uint8_t *data, size_t len, uint64_t at);

// Contents written at increasing offsets, whole zero blocks (4096 bytes,
// aligned in the file) left as holes; finish sets the length when the file
// ends in one. False with errno on failure.
class sparse_writer {
  public:
    void start(int fd) {
        fd_ = fd;
        pos_ = 0;
        end_ = 0;
    }
    bool write(const uint8_t *data, size_t len);
    bool finish();

  private:
    bool put(const uint8_t *data, size_t len, uint64_t at);
    int fd_ = -1;
    uint64_t pos_ = 0; // contents handed in so far
    uint64_t end_ = 0; // end of what was written
};

#endif
