// The digest backend on libmd: for every digest one context, started with the
// algorithm's Init, fed with Update and finished with Final. A whole buffer
// is fed in one Update call. libmd's contexts live in the digest's own state.
#include <md5.h>
#include <sha1.h>
#include <sha2.h>

#include <cstring>
#include <new>

#include "digest_backend.h"

namespace {

// One algorithm's three calls, over libmd's context type.
template <class Ctx, void (*Init)(Ctx *), void (*Update)(Ctx *, const uint8_t *, size_t),
          void (*Final)(uint8_t *, Ctx *)>
struct calls {
    static_assert(sizeof(Ctx) <= sizeof skorva_digest{}.state &&
                  alignof(Ctx) <= alignof(skorva_digest));
    static void digest(const uint8_t *data, size_t len, uint8_t *out) {
        Ctx ctx;
        Init(&ctx);
        Update(&ctx, data, len);
        Final(out, &ctx);
    }
    static void start(skorva_digest *d) { Init(new (d->state) Ctx); }
    static void update(skorva_digest *d, const void *data, size_t len) {
        Update(std::launder(reinterpret_cast<Ctx *>(d->state)), (const uint8_t *)data, len);
    }
    static void finish(skorva_digest *d, uint8_t *out) {
        Final(out, std::launder(reinterpret_cast<Ctx *>(d->state)));
    }
};

using md5_calls = calls<MD5_CTX, MD5Init, MD5Update, MD5Final>;
using sha1_calls = calls<SHA1_CTX, SHA1Init, SHA1Update, SHA1Final>;
using sha256_calls = calls<SHA2_CTX, SHA256Init, SHA256Update, SHA256Final>;

struct algorithm_calls {
    void (*digest)(const uint8_t *, size_t, uint8_t *);
    void (*start)(skorva_digest *);
    void (*update)(skorva_digest *, const void *, size_t);
    void (*finish)(skorva_digest *, uint8_t *);
};

template <class C> constexpr algorithm_calls row{C::digest, C::start, C::update, C::finish};

// Indexed by the tag's value.
constexpr algorithm_calls table[] = {row<md5_calls>, row<sha1_calls>, row<sha256_calls>};

} // namespace

int backend_digest(skorva_algorithm tag, const uint8_t *data, size_t len, uint8_t *out) {
    table[tag].digest(data, len, out);
    return 0;
}

int backend_start(skorva_digest *digest) {
    table[digest->tag].start(digest);
    return 0;
}

void backend_update(skorva_digest *digest, const void *data, size_t len) {
    table[digest->tag].update(digest, data, len);
}

void backend_finish(skorva_digest *digest, uint8_t *out) {
    table[digest->tag].finish(digest, out);
}

// A context in place is copied as the bytes it is: libmd's hold no pointers.
int backend_copy(skorva_digest *to, const skorva_digest *from) {
    memcpy(to->state, from->state, sizeof to->state);
    return 0;
}

void backend_release(skorva_digest *) {}

// libmd's contexts live in the digest itself: a start never fails.
const char *backend_failure() {
    return "out of memory";
}

bool backend_refused() {
    return false;
}
