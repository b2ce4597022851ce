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

// The digest of no bytes under each algorithm that computes one. Trees of
// empty files ask for it once per file, which cost more than the rest of
// planning such a file.
static constexpr uint8_t empty_digests[3][32] = {
    {0xd4, 0x1d, 0x8c, 0xd9, 0x8f, 0x00, 0xb2, 0x04, 0xe9, 0x80, 0x09, 0x98, 0xec, 0xf8, 0x42,
     0x7e},
    {0xda, 0x39, 0xa3, 0xee, 0x5e, 0x6b, 0x4b, 0x0d, 0x32, 0x55,
     0xbf, 0xef, 0x95, 0x60, 0x18, 0x90, 0xaf, 0xd8, 0x07, 0x09},
    {0xe3, 0xb0, 0xc4, 0x42, 0x98, 0xfc, 0x1c, 0x14, 0x9a, 0xfb, 0xf4,
     0xc8, 0x99, 0x6f, 0xb9, 0x24, 0x27, 0xae, 0x41, 0xe4, 0x64, 0x9b,
     0x93, 0x4c, 0xa4, 0x95, 0x99, 0x1b, 0x78, 0x52, 0xb8, 0x55},
};
static_assert(sizeof empty_digests / sizeof empty_digests[0] == skip);

// Digest the file's contents with the algorithm of `tag` into `out`.
static int digest_contents(skorva_algorithm tag, const skorva_file *file, uint8_t *out) {
    if (file->len.val == 0) {
        memcpy(out, empty_digests[tag], digest_sizes[tag]);
        return 0;
    }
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

int skorva_digest_copy(skorva_digest *to, const skorva_digest *from) {
    to->tag = from->tag;
    if (!computes(from->tag) || backend_copy(to, from) == 0)
        return 0;
    to->tag = skip;
    return -1;
}

const char *skorva_digest_failure(void) {
    return backend_failure();
}

bool skorva_digest_refused(void) {
    return backend_refused();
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
