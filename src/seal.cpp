// The seal node and the heads digest.
//
// A writer feeds each head to the digest in archive order, as the archive
// will hold it (a head whose checksum is written back later is fed once the
// checksum is final), then writes the seal. A reader keeps each head's bytes
// once the head has loaded and shown that it is no seal: the seal is the one
// node the digest leaves out, and it is known only by its name. A source that
// holds its input in a buffer shows the head there in one span, copied once;
// any other source is copied field by field as the record reader takes it.
//
// Heads are small (most are a name and some forty bytes), so they are
// gathered in `pending` and fed to the digest in batches: one call into the
// digest per batch instead of one per field.
//
// With a worker, full batches go to a thread of its own, in order, and the
// caller gathers the next one in another buffer: a few buffers take turns,
// so the caller waits only when the thread is that many batches behind. The
// thread alone touches the digest from the first hand-off until it is
// joined; finishing and checking join it first, so every verdict is had on
// the caller's thread from every head, exactly as without it.
#include "seal.h"

#include "extension.h"

#include <pthread.h>
#include <sched.h>

#include <cstdlib>
#include <cstring>

#include "format.h"
#include "sign_backend.h"
#include "threads.h"
#include "transfer.h"

static constexpr uint8_t seal_magic[6] = {0x00, 's', 'e', 'a', 'l', 0x01};
static constexpr size_t digest_at = sizeof seal_magic + 1; // after the tag byte
static constexpr size_t scheme_at = skorva_seal_signed_part;
static constexpr size_t key_at = scheme_at + 1;
static constexpr size_t signature_at = key_at + 32;

static_assert(digest_at + 32 == skorva_seal_unsigned_size);
static_assert(signature_at + 64 == skorva_seal_signed_size);

static constexpr size_t batch_size = 64 << 10;
static constexpr size_t batch_buffers = 4; // the caller's, and at most three in flight
// Batches handed to the thread are larger: each hand-off may wake it.
static constexpr size_t thread_batch_size = 256 << 10;

// The digest's thread -------------------------------------------------------------

struct heads_batch {
    uint8_t *data;
    size_t len;
    size_t capacity;
};

struct skorva_heads_worker {
    pthread_mutex_t mutex;
    pthread_cond_t work;  // a batch to digest, or closing
    pthread_cond_t spare; // a buffer came back
    pthread_t thread;
    bool running; // started and not yet joined
    bool closing; // no more batches: the thread ends once the queue is empty
    skorva_digest *digest;
    heads_batch queue[batch_buffers]; // full batches, oldest at `first`
    size_t first, queued;
    heads_batch spares[batch_buffers]; // emptied buffers
    size_t spare_count;
    size_t buffers; // buffers made, the caller's included
};

// The thread's batches are work that may wait: as a batch thread it never
// takes the CPU of the thread that woke it, which on a busy machine gave
// the reader a switch for every batch handed off.
static void *digest_batches(void *arg) {
    auto *w = static_cast<skorva_heads_worker *>(arg);
    const sched_param none{};
    pthread_setschedparam(pthread_self(), SCHED_BATCH, &none);
    pthread_mutex_lock(&w->mutex);
    for (;;) {
        while (w->queued == 0 && !w->closing)
            pthread_cond_wait(&w->work, &w->mutex);
        if (w->queued == 0)
            break;
        heads_batch batch = w->queue[w->first];
        w->first = (w->first + 1) % batch_buffers;
        w->queued--;
        pthread_mutex_unlock(&w->mutex);
        skorva_digest_update(w->digest, batch.data, batch.len);
        pthread_mutex_lock(&w->mutex);
        batch.len = 0;
        w->spares[w->spare_count++] = batch;
        pthread_cond_signal(&w->spare);
    }
    pthread_mutex_unlock(&w->mutex);
    return nullptr;
}

// Start the thread. False when it could not be made.
static bool start_worker(skorva_heads_worker *w, skorva_digest *digest) {
    w->digest = digest;
    w->closing = false;
    w->running = with_no_signals(
        [w] { return pthread_create(&w->thread, nullptr, digest_batches, w) == 0; });
    return w->running;
}

// Wait until every batch handed off is digested, and end the thread.
static void join_worker(skorva_heads_worker *w) {
    if (w == nullptr || !w->running)
        return;
    pthread_mutex_lock(&w->mutex);
    w->closing = true;
    pthread_cond_signal(&w->work);
    pthread_mutex_unlock(&w->mutex);
    pthread_join(w->thread, nullptr);
    w->running = false;
}

// A buffer to gather the next batch in: a spare, a new one while fewer than
// `batch_buffers` were made, else the next the thread gives back.
static heads_batch next_buffer(skorva_heads_worker *w) {
    if (w->spare_count == 0 && w->buffers < batch_buffers) {
        auto *data = static_cast<uint8_t *>(malloc(thread_batch_size + 512));
        if (data != nullptr) {
            w->buffers++;
            return heads_batch{data, 0, thread_batch_size + 512};
        }
    }
    while (w->spare_count == 0)
        pthread_cond_wait(&w->spare, &w->mutex);
    return w->spares[--w->spare_count];
}

// Give what is pending to the thread, started here unless this is the last
// batch (a thread for one batch only costs), and take another buffer for
// what follows. False when there is no thread to give it to (the caller
// then digests it).
static bool hand_off(skorva_heads *heads, bool last) {
    skorva_heads_worker *w = heads->worker;
    if (w == nullptr || (!w->running && (last || !start_worker(w, &heads->digest))))
        return false;
    pthread_mutex_lock(&w->mutex);
    if (w->buffers == 0)
        w->buffers = 1; // the caller's, now in flight
    w->queue[(w->first + w->queued) % batch_buffers] =
        heads_batch{heads->pending, heads->len, heads->capacity};
    w->queued++;
    pthread_cond_signal(&w->work);
    const heads_batch next = next_buffer(w);
    pthread_mutex_unlock(&w->mutex);
    heads->pending = next.data;
    heads->capacity = next.capacity;
    return true;
}

int skorva_heads_use_thread(skorva_heads *heads) {
    if (heads->worker != nullptr)
        return 0;
    auto *w = static_cast<skorva_heads_worker *>(calloc(1, sizeof(skorva_heads_worker)));
    if (w == nullptr)
        return -1;
    pthread_mutex_init(&w->mutex, nullptr);
    pthread_cond_init(&w->work, nullptr);
    pthread_cond_init(&w->spare, nullptr);
    heads->worker = w;
    return 0;
}

static void free_worker(skorva_heads_worker *w) {
    if (w == nullptr)
        return;
    join_worker(w);
    for (size_t i = 0; i < w->spare_count; i++)
        free(w->spares[i].data);
    pthread_cond_destroy(&w->spare);
    pthread_cond_destroy(&w->work);
    pthread_mutex_destroy(&w->mutex);
    free(w);
}

// The heads digest ------------------------------------------------------------------

int skorva_heads_start(skorva_heads *heads) {
    join_worker(heads->worker); // a reading given up: the thread must let the digest go
    heads->len = heads->head_at = 0;
    heads->failed = false;
    if (skorva_digest_start(&heads->digest, sha256) != 0)
        return -1;
    skorva_digest_update(&heads->digest, archive_signature, sizeof archive_signature);
    return 0;
}

void skorva_heads_deinit(skorva_heads *heads) {
    free_worker(heads->worker);
    heads->worker = nullptr;
    skorva_digest_deinit(&heads->digest);
    free(heads->pending);
    heads->pending = nullptr;
    heads->len = heads->capacity = heads->head_at = 0;
}

// What is gathered before it is fed.
static size_t batch_limit(const skorva_heads *heads) {
    return heads->worker != nullptr ? thread_batch_size : batch_size;
}

static bool reserve(skorva_heads *heads, size_t more) {
    if (heads->capacity - heads->len >= more)
        return true;
    size_t capacity = heads->capacity == 0 ? batch_limit(heads) + 512 : heads->capacity;
    while (capacity - heads->len < more)
        capacity *= 2;
    auto *grown = static_cast<uint8_t *>(realloc(heads->pending, capacity));
    if (grown == nullptr)
        return false;
    heads->pending = grown;
    heads->capacity = capacity;
    return true;
}

// Append `n` bytes to what is pending; false (and `failed`) without memory.
static bool append(skorva_heads *heads, const void *data, size_t n) {
    if (heads->failed || !reserve(heads, n)) {
        heads->failed = true;
        return false;
    }
    memcpy(heads->pending + heads->len, data, n);
    heads->len += n;
    return true;
}

// Feed what is pending, whole heads only, once a batch is gathered (or with
// `all`, at the end: then the thread, if any, is joined and the digest is
// the caller's again).
static void feed_pending(skorva_heads *heads, bool all) {
    if (heads->len != 0 && (all || heads->len >= batch_limit(heads))) {
        if (!hand_off(heads, all))
            skorva_digest_update(&heads->digest, heads->pending, heads->len);
        heads->len = heads->head_at = 0;
    }
    if (all)
        join_worker(heads->worker);
}

// Writing ----------------------------------------------------------------------

static size_t pending_write(void *context, const void *buffer, size_t n) {
    append(static_cast<skorva_heads *>(context), buffer, n);
    return n; // the archive's own writes decide what was written
}

int skorva_heads_add(skorva_heads *heads, const skorva_node *node) {
    if (node->filetype.tag > reserved)
        return 2;
    const record_sink sink{pending_write, heads};
    const int rc = store_node_head_to(&sink, node);
    feed_pending(heads, false);
    return rc;
}

void skorva_heads_update(skorva_heads *heads, const void *data, size_t len) {
    append(heads, data, len);
    feed_pending(heads, false);
}

void skorva_heads_finish(skorva_heads *heads, skorva_seal *seal) {
    feed_pending(heads, true);
    *seal = skorva_seal{};
    skorva_digest_finish(&heads->digest, &seal->heads);
    seal->scheme = skorva_seal_unsigned;
}

// The seal record of `seal` into `out`; its length, 0 for no scheme.
static size_t seal_record(const skorva_seal *seal, uint8_t out[skorva_seal_signed_size]) {
    if (seal->scheme != skorva_seal_unsigned && seal->scheme != skorva_seal_ed25519)
        return 0;
    memcpy(out, seal_magic, sizeof seal_magic);
    out[sizeof seal_magic] = sha256;
    memcpy(out + digest_at, seal->heads.sum.sha256, 32);
    if (seal->scheme == skorva_seal_unsigned)
        return skorva_seal_unsigned_size;
    out[scheme_at] = skorva_seal_ed25519;
    memcpy(out + key_at, seal->public_key, 32);
    memcpy(out + signature_at, seal->signature, 64);
    return skorva_seal_signed_size;
}

int skorva_store_seal(FILE *stream, const skorva_seal *seal) {
    uint8_t record[skorva_seal_signed_size];
    const size_t len = seal_record(seal, record);
    if (len == 0)
        return 2;
    skorva_node node{};
    node.name.len.val = (uint16_t)len;
    node.name.name = reinterpret_cast<char *>(record);
    node.mode.val = skorva_mode_partial; // the word 0x00E0, as the end node's
    node.filetype.tag = reserved;
    return skorva_store_node(stream, &node);
}

// Reading ------------------------------------------------------------------------

// A source that reads through another and keeps a copy of what it gave.
struct copying_source {
    const skorva_source *inner;
    skorva_heads *heads;
};

static size_t copying_read(void *context, void *buffer, size_t n) {
    auto *self = static_cast<copying_source *>(context);
    const size_t got = take(self->inner, buffer, n);
    skorva_heads *heads = self->heads;
    // Most fields are a few bytes and fit what is reserved: copied in place.
    if (got <= 8 && heads->capacity - heads->len >= 8 && !heads->failed) {
        const auto *from = static_cast<const uint8_t *>(buffer);
        for (size_t i = 0; i < got; i++)
            heads->pending[heads->len + i] = from[i];
        heads->len += got;
        return got;
    }
    append(heads, buffer, got);
    return got;
}

// Named as a seal is: the reserved kind, a name of a seal's length whose
// first byte is NUL, and no extension node (whose records may have any
// length).
static bool named_as_seal(const skorva_node *node) {
    const size_t len = node->name.len.val;
    return node->filetype.tag == reserved &&
           (len == skorva_seal_unsigned_size || len == skorva_seal_signed_size) &&
           node->name.name[0] == '\0' && !skorva_is_ext_node(node);
}

int skorva_load_sealed_head(const skorva_source *source, skorva_node *node, skorva_heads *heads) {
    copying_source copy{source, heads};
    const skorva_source through{copying_read, &copy};
    heads->head_at = heads->len;
    const int rc = skorva_load_node_head_from(&through, node);
    if (rc != 0 || named_as_seal(node)) {
        heads->len = heads->head_at; // a failed head, or the seal: no head bytes
        return rc;
    }
    if (heads->failed)
        return -1;
    feed_pending(heads, false);
    return 0;
}

int skorva_load_sealed_head_spans(const skorva_span_source *source, skorva_node *node,
                                  skorva_heads *heads) {
    source->mark(source->source.context);
    const int rc = skorva_load_node_head_from(&source->source, node);
    size_t len = 0;
    const void *span = source->since_mark(source->source.context, &len); // ends the span
    if (rc != 0 || named_as_seal(node))
        return rc; // a failed head, or the seal: no head bytes
    if (span == nullptr)
        heads->failed = true;
    if (span == nullptr || !append(heads, span, len))
        return -1;
    feed_pending(heads, false);
    return 0;
}

int skorva_seal_from_node(const skorva_node *node, skorva_seal *seal) {
    if (!named_as_seal(node))
        return 1;
    const auto *record = reinterpret_cast<const uint8_t *>(node->name.name);
    const size_t len = node->name.len.val;
    if (memcmp(record, seal_magic, sizeof seal_magic) != 0 || record[sizeof seal_magic] != sha256)
        return 2;
    if (node->uid.val != 0 || node->gid.val != 0 || node->mtime.val != 0 ||
        node->mode.val != skorva_mode_partial)
        return 2; // fields no digest covers: they must be the ones a writer makes
    *seal = skorva_seal{};
    seal->heads.tag = sha256;
    memcpy(seal->heads.sum.sha256, record + digest_at, 32);
    if (len == skorva_seal_unsigned_size)
        return 0;
    if (record[scheme_at] != skorva_seal_ed25519)
        return 2;
    seal->scheme = skorva_seal_ed25519;
    memcpy(seal->public_key, record + key_at, 32);
    memcpy(seal->signature, record + signature_at, 64);
    return 0;
}

int skorva_heads_check(skorva_heads *heads, const skorva_seal *seal) {
    feed_pending(heads, true);
    const bool complete = !heads->failed;
    const int rc = skorva_digest_check(&heads->digest, &seal->heads);
    return complete && rc == 0 ? 0 : 2;
}

// Signing ------------------------------------------------------------------------

bool skorva_signing_available(void) {
    return sign_backend_available();
}

int skorva_key_from_pem(const void *pem, size_t len, skorva_key *key) {
    return sign_backend_load_key(pem, len, key);
}

void skorva_key_deinit(skorva_key *key) {
    sign_backend_release_key(key);
    key->backend = nullptr;
    key->has_private = false;
}

int skorva_seal_sign(skorva_seal *seal, const skorva_key *key) {
    if (!sign_backend_available())
        return 1;
    if (!key->has_private)
        return 2;
    skorva_seal unsigned_seal = *seal;
    unsigned_seal.scheme = skorva_seal_unsigned;
    uint8_t record[skorva_seal_signed_size];
    seal_record(&unsigned_seal, record);
    uint8_t signature[64];
    if (sign_backend_sign(key, record, skorva_seal_signed_part, signature) != 0)
        return 2;
    seal->scheme = skorva_seal_ed25519;
    memcpy(seal->public_key, key->public_key, 32);
    memcpy(seal->signature, signature, 64);
    return 0;
}

// Whether the seal's signature checks against `public_key`.
static bool signature_checks(const skorva_seal *seal, const uint8_t public_key[32]) {
    skorva_seal unsigned_seal = *seal;
    unsigned_seal.scheme = skorva_seal_unsigned;
    uint8_t record[skorva_seal_signed_size];
    seal_record(&unsigned_seal, record);
    return sign_backend_verify(public_key, record, skorva_seal_signed_part, seal->signature) == 0;
}

skorva_signature_verdict skorva_seal_verify(const skorva_seal *seal, const skorva_key *key) {
    if (seal->scheme != skorva_seal_ed25519)
        return skorva_signature_missing;
    if (!sign_backend_available())
        return skorva_signature_unavailable;
    if (memcmp(seal->public_key, key->public_key, 32) != 0)
        return skorva_signature_other_key;
    return signature_checks(seal, key->public_key) ? skorva_signature_sound : skorva_signature_bad;
}

skorva_signature_verdict skorva_seal_verify_self(const skorva_seal *seal) {
    if (seal->scheme != skorva_seal_ed25519)
        return skorva_signature_missing;
    if (!sign_backend_available())
        return skorva_signature_unavailable;
    return signature_checks(seal, seal->public_key) ? skorva_signature_sound : skorva_signature_bad;
}
