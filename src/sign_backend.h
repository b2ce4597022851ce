// The signing library's calls, private to the library. Two sources implement
// them: one over OpenSSL's libcrypto (Ed25519 through EVP), and one for a
// build without it, in which nothing can be signed or checked.
#ifndef SKORVA_SIGN_BACKEND_H
#define SKORVA_SIGN_BACKEND_H

#include <cstddef>
#include <cstdint>

#include "seal.h"

bool sign_backend_available();
// skorva_key_from_pem's contract.
int sign_backend_load_key(const void *pem, size_t len, skorva_key *key);
void sign_backend_release_key(skorva_key *key);
// Sign `len` bytes with the private key into `signature`. 0, or 2 on failure.
int sign_backend_sign(const skorva_key *key, const uint8_t *data, size_t len,
                      uint8_t signature[64]);
// 0 when `signature` of `len` bytes checks with `public_key`, 2 otherwise.
int sign_backend_verify(const uint8_t public_key[32], const uint8_t *data, size_t len,
                        const uint8_t signature[64]);

#endif
