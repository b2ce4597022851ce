// The seal: the node that ends an archive and carries a SHA-256 digest of
// every head before it, optionally signed with Ed25519.
//
// An archive's heads are every byte before the seal except the contents of
// regular files: the signature, then each record up to and including a
// regular file's checksum record. Since every head holds its file's digest,
// the heads digest covers every byte of the archive. The seal node is kind
// `reserved`, uid, gid and mtime 0, mode word 0x00E0, and its name is the
// seal record:
//
//   6 bytes   00 73 65 61 6C 01: a NUL (no entry name holds one), "seal", 1
//   33 bytes  a checksum record, tag 2 (SHA-256): the heads digest
//   0 bytes   unsigned; or 97 bytes: 01 (Ed25519), the 32-byte public key,
//             and the 64-byte signature of the seal record's first 39 bytes
//
// The heads digest is SHA-256 whatever the files' algorithm and whichever
// digest backend the library is built with.
#ifndef SKORVA_SEAL_H
#define SKORVA_SEAL_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "digest.h"
#include "skorva.h"

inline constexpr size_t skorva_seal_unsigned_size = 39; // the seal record's length
inline constexpr size_t skorva_seal_signed_size = 136;  // with an Ed25519 signature
inline constexpr size_t skorva_seal_signed_part = 39;   // the bytes a signature covers

enum skorva_seal_scheme : uint8_t { skorva_seal_unsigned = 0, skorva_seal_ed25519 = 1 };

struct skorva_seal {
    skorva_cksum heads; // tag sha256: the digest of the heads before the seal
    skorva_seal_scheme scheme;
    uint8_t public_key[32]; // the signer's key, when signed
    uint8_t signature[64];  // of the seal record's first 39 bytes, when signed
};

struct skorva_heads_worker;

// The heads digest of an archive being written or read. Zero-initialise it,
// start it, and give it back with skorva_heads_deinit. One thread at a time
// calls its functions (a thread of its own may digest, see
// skorva_heads_use_thread).
struct skorva_heads {
    skorva_digest digest;
    uint8_t *pending; // heads not yet fed to the digest, owned: fed in batches
    size_t len;
    size_t capacity;
    size_t head_at;              // where the head being read begins in `pending`
    bool failed;                 // `pending` could not grow: the digest is incomplete
    skorva_heads_worker *worker; // the digest's own thread and its batches, owned; or null
};

// Start the digest with the archive's seven signature bytes fed, as every
// archive begins with them. 0, or -1 when the backend had no memory.
int skorva_heads_start(skorva_heads *heads);
// Let a thread of its own digest the batches, once a first one is gathered,
// so that the caller's thread only gathers heads; kept across starts. The
// digest and every result are the same; finishing or checking waits for the
// thread, and the record must not move meanwhile. 0; -1 without memory
// (the caller's thread digests, as without this call).
int skorva_heads_use_thread(skorva_heads *heads);
// Release the digest, the copy and the thread; the record then holds nothing.
void skorva_heads_deinit(skorva_heads *heads);

// Writing --------------------------------------------------------------------

// Feed the head of `node` (the bytes skorva_store_node_head writes for it),
// with the checksum it has in the archive. Heads are fed in archive order.
// 0; 2 for a kind above 7 (nothing fed).
int skorva_heads_add(skorva_heads *heads, const skorva_node *node);
// Feed `len` bytes of heads that the caller wrote itself.
void skorva_heads_update(skorva_heads *heads, const void *data, size_t len);
// Finish the digest into an unsigned seal. The heads must then be started
// again before they are fed.
void skorva_heads_finish(skorva_heads *heads, skorva_seal *seal);
// Write the seal node. 0; 1 or 2 as skorva_store_node for a write accepted
// short; 2 for a scheme that is no scheme (nothing written).
int skorva_store_seal(FILE *stream, const skorva_seal *seal);

// Reading --------------------------------------------------------------------

// skorva_load_node_head_from, feeding the head's bytes to `heads` unless the
// node is named as a seal is (kind `reserved`, a name of 39 or 136 bytes
// whose first is NUL). Results as skorva_load_node_head_from; -1 also when
// the copy of the head could not grow (then heads->failed is set). A head
// that fails to load feeds nothing.
int skorva_load_sealed_head(const skorva_source *source, skorva_node *node, skorva_heads *heads);
// A source that can also show the bytes it gave since it was last marked,
// in one span: a reader that holds its input in a buffer of its own, so a
// head can be digested from there instead of copied field by field.
struct skorva_span_source {
    skorva_source source;
    // Start a head: the next byte read is the first of the span.
    void (*mark)(void *context);
    // The bytes read since the mark, in one span valid until the next read,
    // their count in *len; null when they could not be gathered (no memory).
    const void *(*since_mark)(void *context, size_t *len);
};
// skorva_load_sealed_head from a source that shows its spans: the same
// results, the same bytes fed. Each mark is followed by one since_mark, also
// for a head that fails to load.
int skorva_load_sealed_head_spans(const skorva_span_source *source, skorva_node *node,
                                  skorva_heads *heads);
// The seal a loaded node holds. 0 for a seal; 1 for a node that is no seal
// (another kind, the end node, any other name); 2 for a node named as a seal
// is whose record or fields are damaged (an unknown version or scheme, a tag
// other than SHA-256, a field that is not zero, a mode word other than
// 0x00E0).
int skorva_seal_from_node(const skorva_node *node, skorva_seal *seal);
// Finish the digest and compare it with the seal's. 0 when they agree, 2
// when they differ or the digest is incomplete (heads->failed). The heads
// must then be started again before they are fed.
int skorva_heads_check(skorva_heads *heads, const skorva_seal *seal);

// Signing ----------------------------------------------------------------------

// An Ed25519 key read from PEM: a private key (which also gives the public
// one) or a public key alone. Zero-initialise it; release it with
// skorva_key_deinit, which also wipes the private part.
struct skorva_key {
    void *backend; // the signing library's key, owned; null when none
    bool has_private;
    uint8_t public_key[32];
};

// True when this build can sign and check signatures.
bool skorva_signing_available(void);
// Read an Ed25519 key from `len` bytes of PEM text: a private key as
// `openssl genpkey -algorithm ed25519` writes it, or a public key as
// `openssl pkey -pubout` writes it. 0; 1 when signing is not available in
// this build; 2 when the text holds no Ed25519 key; -1 no memory.
int skorva_key_from_pem(const void *pem, size_t len, skorva_key *key);
void skorva_key_deinit(skorva_key *key);
// Sign the seal with a private key: scheme, public key and signature set.
// 0; 1 when signing is not available; 2 when the key has no private part.
int skorva_seal_sign(skorva_seal *seal, const skorva_key *key);

enum skorva_signature_verdict : int {
    skorva_signature_sound = 0,       // signed by the key, and the signature checks
    skorva_signature_missing = 1,     // the seal is not signed
    skorva_signature_other_key = 2,   // signed by another key
    skorva_signature_bad = 3,         // signed by the key, but the signature fails
    skorva_signature_unavailable = 4, // this build cannot check signatures
};
// Check the seal's signature against the public part of `key`.
skorva_signature_verdict skorva_seal_verify(const skorva_seal *seal, const skorva_key *key);
// Check the seal's signature against the key it names itself: sound or bad
// (or missing, unavailable). This proves the seal unchanged since that key
// signed it, not who holds the key.
skorva_signature_verdict skorva_seal_verify_self(const skorva_seal *seal);

#endif
