// The bare digest calls of the backend the library was built with, one context
// per call, for the baselines of the benchmarks: EVP_Digest with an algorithm
// fetched once (OpenSSL), or Init/Update/Final (libmd).
#ifndef SKORVA_BENCH_BASELINE_H
#define SKORVA_BENCH_BASELINE_H

#include <cstddef>
#include <cstdint>

#include "skorva.h"

#if SKORVA_BENCH_OPENSSL
#include <openssl/evp.h>
#else
#include <md5.h>
#include <sha1.h>
#include <sha2.h>
#endif

// The backend's name, for the reports.
inline const char *backend_name() {
    return SKORVA_BENCH_OPENSSL ? "openssl" : "libmd";
}

#if SKORVA_BENCH_OPENSSL

inline const EVP_MD *bare_md(skorva_algorithm alg) {
    static EVP_MD *const mds[3] = {EVP_MD_fetch(nullptr, "MD5", nullptr),
                                   EVP_MD_fetch(nullptr, "SHA1", nullptr),
                                   EVP_MD_fetch(nullptr, "SHA256", nullptr)};
    return mds[alg];
}

// Digest `n` bytes at `p` into `out`; `skip` computes nothing.
inline void bare_digest(skorva_algorithm alg, const uint8_t *p, size_t n, uint8_t *out) {
    if (alg < skip)
        EVP_Digest(p, n, out, nullptr, bare_md(alg), nullptr);
}

#else

inline void bare_digest(skorva_algorithm alg, const uint8_t *p, size_t n, uint8_t *out) {
    switch (alg) {
    case md5: {
        MD5_CTX c;
        MD5Init(&c);
        MD5Update(&c, p, n);
        MD5Final(out, &c);
        break;
    }
    case sha1: {
        SHA1_CTX c;
        SHA1Init(&c);
        SHA1Update(&c, p, n);
        SHA1Final(out, &c);
        break;
    }
    case sha256: {
        SHA2_CTX c;
        SHA256Init(&c);
        SHA256Update(&c, p, n);
        SHA256Final(out, &c);
        break;
    }
    default:
        break;
    }
}

#endif

#endif
