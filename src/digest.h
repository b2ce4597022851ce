// The incremental digest: started for an algorithm, fed contents in chunks of
// any size, then finished into a checksum record or compared with one. It
// computes exactly what skorva_init_cksum computes over the whole buffer, with
// the same backend.
#ifndef SKORVA_DIGEST_H
#define SKORVA_DIGEST_H

#include <cstddef>
#include <cstdint>

#include "skorva.h"

// A digest in progress. Zero-initialise it (`skorva_digest d{};`): it then
// holds nothing. It may be started any number of times; the backend's
// context, once had, is kept for the next start, so chunks and restarts never
// allocate. Give it back with skorva_digest_deinit. One thread at a time.
struct skorva_digest {
    skorva_algorithm tag;
    void *backend;                        // the backend's own context, owned; may be null
    alignas(16) unsigned char state[208]; // a context kept in place by the backend
};

// Start a digest of `tag`, dropping what was fed before. 0; 2 for a value
// that is no algorithm (then `skip` is started); -1 when the backend could not
// have memory for its context. `skip` starts a digest that computes nothing.
int skorva_digest_start(skorva_digest *digest, skorva_algorithm tag);
// Feed `len` bytes at `data` (which may be null when len is 0).
void skorva_digest_update(skorva_digest *digest, const void *data, size_t len);
// Finish into `cksum`: its tag, and the digest bytes unless the tag is `skip`.
// The digest must then be started again before it is fed.
void skorva_digest_finish(skorva_digest *digest, skorva_cksum *cksum);
// Finish and compare with `cksum`: 0 when it has the started tag and the same
// digest (always for `skip`), 2 otherwise.
int skorva_digest_check(skorva_digest *digest, const skorva_cksum *cksum);
// Make `to` a digest in the state `from` is in (started, and fed the same
// bytes), so that either may go on alone. `to` is zero-initialised or was
// used before. 0; -1 when the backend could not have memory for the copy
// (`to` is then a `skip` digest).
int skorva_digest_copy(skorva_digest *to, const skorva_digest *from);
// Release the backend's context; the digest then holds nothing.
void skorva_digest_deinit(skorva_digest *digest);
// Why the last start that gave -1 on this thread failed, in the backend's
// own words (libcrypto's error text), or "out of memory". Valid until this
// thread's next start; it never allocates.
const char *skorva_digest_failure(void);
// True when that start failed because the backend cannot make the digest
// at all (libcrypto configured without it), not for want of memory.
bool skorva_digest_refused(void);

// Chunks of contents on a stream, digested as they pass ----------------------

// Read exactly `len` bytes into `buf` and feed them to `digest`. 0, or 1 when
// fewer arrived (those are fed too).
int skorva_load_chunk(FILE *stream, skorva_digest *digest, void *buf, size_t len);
// Write `len` bytes from `buf` and feed them to `digest` (which may be null
// when the digest was had before). 0, or 1 when accepted short.
int skorva_store_chunk(FILE *stream, skorva_digest *digest, const void *buf, size_t len);

#endif
