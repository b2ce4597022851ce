// Digests: the one place that knows each algorithm's digest size and hands
// contents to the backend, for the whole-buffer initialiser and validator of
// the checksum record and for the incremental digest.
#include <cstring>

#include "digest.h"
#include "digest_backend.h"

// Digest size of each tag, indexed by its value; `skip` has none.
static constexpr size_t digest_sizes[] = {16, 20, 32, 0};

static_assert(sizeof digest_sizes / sizeof digest_sizes[0] == skip + 1);
static_assert(digest_sizes[sha256] == sizeof skorva_cksum{}.sum, "sha256 fills the union");

static constexpr bool computes(uint32_t tag) {
    return tag < skip;
}

size_t skorva_digest_size(skorva_algorithm tag) {
    return tag <= skip ? digest_sizes[tag] : 0;
}

// Whole buffer -------------------------------------------------------------------

// The backend wants a valid pointer even for empty input.
static const uint8_t *contents(const skorva_file *file) {
    static const uint8_t empty = 0;
    return file->data != nullptr ? file->data : &empty;
}

// Digest the file's contents with the algorithm of `tag` into `out`.
static int digest_contents(skorva_algorithm tag, const skorva_file *file, uint8_t *out) {
    return backend_digest(tag, contents(file), file->len.val, out);
}

int compute_cksum(skorva_file *file, skorva_algorithm algorithm) {
    file->cksum.tag = algorithm;
    if (!computes(algorithm))
        return 0;
    const int rc = digest_contents(algorithm, file, file->cksum.sum.sha256);
    if (rc != 0)
        memset(file->cksum.sum.sha256, 0, sizeof file->cksum.sum);
    return rc;
}

void skorva_init_cksum(skorva_file *file, skorva_algorithm algorithm) {
    (void)compute_cksum(file, algorithm);
}

int skorva_validate_cksum(const skorva_file *file) {
    const skorva_algorithm tag = file->cksum.tag;
    if (tag == skip)
        return 0;
    if (!computes(tag))
        return 2;
    uint8_t sum[sizeof file->cksum.sum];
    if (digest_contents(tag, file, sum) != 0)
        return 2; // contents that cannot be checked are not accepted
    return memcmp(sum, file->cksum.sum.sha256, digest_sizes[tag]) == 0 ? 0 : 2;
}

// Incremental ----------------------------------------------------------------------

int skorva_digest_start(skorva_digest *digest, skorva_algorithm tag) {
    if (!computes(tag)) {
        digest->tag = skip;
        return tag == skip ? 0 : 2;
    }
    digest->tag = tag;
    if (backend_start(digest) != 0) {
        digest->tag = skip;
        return -1;
    }
    return 0;
}

void skorva_digest_update(skorva_digest *digest, const void *data, size_t len) {
    if (computes(digest->tag) && len > 0)
        backend_update(digest, data, len);
}

void skorva_digest_finish(skorva_digest *digest, skorva_cksum *cksum) {
    cksum->tag = digest->tag;
    if (computes(digest->tag))
        backend_finish(digest, cksum->sum.sha256);
}

int skorva_digest_check(skorva_digest *digest, const skorva_cksum *cksum) {
    skorva_cksum got;
    skorva_digest_finish(digest, &got);
    if (got.tag != cksum->tag)
        return 2;
    return memcmp(got.sum.sha256, cksum->sum.sha256, digest_sizes[got.tag]) == 0 ? 0 : 2;
}

void skorva_digest_deinit(skorva_digest *digest) {
    backend_release(digest);
    digest->backend = nullptr;
    digest->tag = skip;
}

// Chunks on a stream -----------------------------------------------------------------

int skorva_load_chunk(FILE *stream, skorva_digest *digest, void *buf, size_t len) {
    const size_t got = len > 0 ? fread(buf, 1, len, stream) : 0;
    skorva_digest_update(digest, buf, got);
    return got == len ? 0 : 1;
}

int skorva_store_chunk(FILE *stream, skorva_digest *digest, const void *buf, size_t len) {
    if (digest != nullptr)
        skorva_digest_update(digest, buf, len);
    if (len > 0 && fwrite(buf, 1, len, stream) != len)
        return 1;
    return 0;
}
