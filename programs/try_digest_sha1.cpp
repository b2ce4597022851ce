// Digests check_header.cpp with sha1 and compares it with the digest below.
// After check_header.cpp changes, scripts/refresh-digests sets buf anew.
#undef NDEBUG
#include <cassert>
#include <cstring>

#include "skorva.h"

int main() {
    const char *f = "check_header.cpp";
    // digest of check_header.cpp
    const uint8_t buf[20] = {0x27, 0x8e, 0xc8, 0x09, 0xa5, 0x32, 0xf2, 0x2c, 0xf2, 0xc8,
                             0x1f, 0x50, 0xf6, 0xff, 0xa9, 0x41, 0xb5, 0x3a, 0xda, 0xae};
    skorva_file hf{};
    assert(skorva_file_init(f, &hf, sha1) == 0);
    assert(hf.cksum.tag == sha1);
    assert(memcmp(buf, hf.cksum.sum.sha1, 20) == 0);
    skorva_file_deinit(&hf);
    return 0;
}
