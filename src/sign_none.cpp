// Signing in a build without OpenSSL's libcrypto: not available.
#include "sign_backend.h"

bool sign_backend_available() {
    return false;
}

int sign_backend_load_key(const void *, size_t, skorva_key *) {
    return 1;
}

void sign_backend_release_key(skorva_key *) {}

int sign_backend_sign(const skorva_key *, const uint8_t *, size_t, uint8_t *) {
    return 2;
}

int sign_backend_verify(const uint8_t *, const uint8_t *, size_t, const uint8_t *) {
    return 2;
}
