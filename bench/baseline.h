// The bare libmd calls that the library's digest paths wrap, one context per
// call, for the baselines of the benchmarks.
#ifndef SKORVA_BENCH_BASELINE_H
#define SKORVA_BENCH_BASELINE_H

#include <cstddef>
#include <cstdint>

#include <md5.h>
#include <sha1.h>
#include <sha2.h>

#include "skorva.h"

// Digest bytes of an algorithm; 0 for `skip`.
inline size_t digest_len(skorva_algorithm alg) {
    switch (alg) {
    case md5:
        return 16;
    case sha1:
        return 20;
    case sha256:
        return 32;
    default:
        return 0;
    }
}

// Digest `n` bytes at `p` into `out`; `skip` computes nothing.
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
