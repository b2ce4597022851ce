// The digest backend's calls, private to the library. Two sources implement
// them, one for OpenSSL's libcrypto and one for libmd, and the build links one.
// Every call takes md5, sha1 or sha256; the callers in digest.cpp deal with
// `skip` and with values that are no algorithm.
#ifndef SKORVA_DIGEST_BACKEND_H
#define SKORVA_DIGEST_BACKEND_H

#include <cstddef>
#include <cstdint>

#include "digest.h"

// Digest `len` bytes at `data` (never null) into `out`, one context for the
// call. 0, or -1 when the backend could not have memory for its context.
int backend_digest(skorva_algorithm tag, const uint8_t *data, size_t len, uint8_t *out);
// Start `digest` for digest->tag. 0, or -1 as above.
int backend_start(skorva_digest *digest);
void backend_update(skorva_digest *digest, const void *data, size_t len);
void backend_finish(skorva_digest *digest, uint8_t *out);
// Give `to` (of from->tag) the state of `from`. 0, or -1 as above.
int backend_copy(skorva_digest *to, const skorva_digest *from);
void backend_release(skorva_digest *digest);
// skorva_digest_failure's and skorva_digest_refused's contracts.
const char *backend_failure();
bool backend_refused();

// For the file payload record: skorva_init_cksum with the backend's result.
// -1 leaves the digest bytes zero, which no contents match.
int compute_cksum(skorva_file *file, skorva_algorithm algorithm);

#endif
