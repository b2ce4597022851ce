// Ed25519 through OpenSSL's EVP interface. The private key stays inside
// libcrypto's key object, which wipes it when freed; it is never copied out.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdint>
#include <initializer_list>

#include "sign_backend.h"

// Turns PEM text into a libcrypto key object and uses it to make Ed25519 signatures; checking
// needs only the 32 raw public bytes. Loading comes first, since signing works on the object that
// loading leaves in the key's `backend`, and releasing frees it.
bool sign_backend_available() {
    return true;
}

// The Ed25519 key that `len` bytes of PEM hold, private or public; null for
// anything else.
static EVP_PKEY *read_pem(const void *pem, size_t len, bool *has_private) {
    // BIO_new_mem_buf takes an int length and treats a negative one as a C string, so a larger
    // `len` must not reach the cast.
    if (len > (size_t)INT32_MAX)
        return nullptr;
    for (const bool private_part : {true, false}) {
        // Each attempt needs a fresh BIO, because the failed private read has already consumed the
        // text.
        BIO *bio = BIO_new_mem_buf(pem, (int)len);
        if (bio == nullptr)
            return nullptr;
        EVP_PKEY *key = private_part ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr)
                                     : PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        if (key != nullptr && EVP_PKEY_id(key) == EVP_PKEY_ED25519) {
            *has_private = private_part;
            return key;
        }
        // Reached with null or with a key of another type, such as RSA; EVP_PKEY_free accepts
        // both.
        EVP_PKEY_free(key);
    }
    return nullptr;
}

int sign_backend_load_key(const void *pem, size_t len, skorva_key *key) {
    bool has_private = false;
    EVP_PKEY *pkey = read_pem(pem, len, &has_private);
    if (pkey == nullptr)
        return 2;
    size_t public_len = sizeof key->public_key;
    if (EVP_PKEY_get_raw_public_key(pkey, key->public_key, &public_len) != 1 ||
        public_len != sizeof key->public_key) {
        EVP_PKEY_free(pkey);
        return 2;
    }
    // Ownership passes to the record only here, after the failure paths have freed the key
    // themselves.
    key->backend = pkey;
    key->has_private = has_private;
    return 0;
}

void sign_backend_release_key(skorva_key *key) {
    EVP_PKEY_free(static_cast<EVP_PKEY *>(key->backend));
}

int sign_backend_sign(const skorva_key *key, const uint8_t *data, size_t len,
                      uint8_t signature[64]) {
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    size_t signature_len = 64;
    // The digest argument is null because Ed25519 hashes internally, so the message goes through
    // one single-shot call. `signature_len` enters as the buffer's room and returns as the bytes
    // written.
    const bool signed_it = ctx != nullptr &&
                           EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr,
                                              static_cast<EVP_PKEY *>(key->backend)) == 1 &&
                           EVP_DigestSign(ctx, signature, &signature_len, data, len) == 1 &&
                           signature_len == 64;
    EVP_MD_CTX_free(ctx);
    return signed_it ? 0 : 2;
}

int sign_backend_verify(const uint8_t public_key[32], const uint8_t *data, size_t len,
                        const uint8_t signature[64]) {
    EVP_PKEY *pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key, 32);
    EVP_MD_CTX *ctx = pkey != nullptr ? EVP_MD_CTX_new() : nullptr;
    // EVP_DigestVerify may return 0 or a negative value on failure, so only exactly 1 counts.
    const bool checks = ctx != nullptr &&
                        EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
                        EVP_DigestVerify(ctx, signature, 64, data, len) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(pkey);
    return checks ? 0 : 2;
}
