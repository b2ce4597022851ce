// The digest backend on OpenSSL's libcrypto, through EVP: each algorithm is
// fetched from the default provider once per process, and every digest runs
// in a context of its own. The incremental digest keeps its context between
// starts, so only its first start allocates.
#include <openssl/err.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstdio>

#include "digest_backend.h"

namespace {

constexpr const char *names[] = {"MD5", "SHA1", "SHA256"};
std::atomic<EVP_MD *> fetched[3];

// The algorithm of `tag`, fetched the first time it is asked for. A fetch
// that fails (no memory) is tried again by the next caller.
const EVP_MD *algorithm(skorva_algorithm tag) {
    EVP_MD *md = fetched[tag].load(std::memory_order_acquire);
    if (md != nullptr)
        return md;
    md = EVP_MD_fetch(nullptr, names[tag], nullptr);
    if (md == nullptr)
        return nullptr;
    EVP_MD *expected = nullptr;
    if (!fetched[tag].compare_exchange_strong(expected, md, std::memory_order_acq_rel)) {
        EVP_MD_free(md); // another thread fetched it first
        return expected;
    }
    return md;
}

// Why this thread's last start failed: libcrypto's words when it gave any
// (a configuration whose providers cannot digest), else memory.
thread_local char failure[256] = "out of memory";
thread_local bool refused = false; // libcrypto could not make the digest, memory aside

// -1, with libcrypto's reason for the failure of `tag` kept.
int failed(skorva_algorithm tag) {
    const unsigned long error = ERR_peek_last_error();
    refused = error != 0 && ERR_GET_REASON(error) != ERR_R_MALLOC_FAILURE;
    if (!refused) {
        snprintf(failure, sizeof failure, "out of memory");
        ERR_clear_error();
        return -1;
    }
    char text[200];
    ERR_error_string_n(error, text, sizeof text);
    snprintf(failure, sizeof failure, "libcrypto cannot digest %s: %s", names[tag], text);
    ERR_clear_error(); // a later failure is told by its own
    return -1;
}

EVP_MD_CTX *context(skorva_digest *digest) {
    return static_cast<EVP_MD_CTX *>(digest->backend);
}

} // namespace

int backend_digest(skorva_algorithm tag, const uint8_t *data, size_t len, uint8_t *out) {
    const EVP_MD *md = algorithm(tag);
    if (md == nullptr)
        return -1;
    return EVP_Digest(data, len, out, nullptr, md, nullptr) == 1 ? 0 : -1;
}

int backend_start(skorva_digest *digest) {
    const EVP_MD *md = algorithm(digest->tag);
    if (md == nullptr)
        return failed(digest->tag);
    if (digest->backend == nullptr)
        digest->backend = EVP_MD_CTX_new();
    if (digest->backend == nullptr)
        return failed(digest->tag);
    return EVP_DigestInit_ex2(context(digest), md, nullptr) == 1 ? 0 : failed(digest->tag);
}

void backend_update(skorva_digest *digest, const void *data, size_t len) {
    EVP_DigestUpdate(context(digest), data, len);
}

void backend_finish(skorva_digest *digest, uint8_t *out) {
    EVP_DigestFinal_ex(context(digest), out, nullptr);
}

int backend_copy(skorva_digest *to, const skorva_digest *from) {
    if (to->backend == nullptr)
        to->backend = EVP_MD_CTX_new();
    if (to->backend == nullptr ||
        EVP_MD_CTX_copy_ex(context(to), static_cast<const EVP_MD_CTX *>(from->backend)) != 1) {
        ERR_clear_error();
        return -1;
    }
    return 0;
}

void backend_release(skorva_digest *digest) {
    EVP_MD_CTX_free(context(digest));
}

const char *backend_failure() {
    return failure;
}

bool backend_refused() {
    return refused;
}
