// Digests check_header.cpp with md5 and compares it with the digest below.
// After check_header.cpp changes, scripts/refresh-digests sets buf anew.
#undef NDEBUG
#include <cassert>
#include <cstring>

#include "skorva.h"

int main() {
    const char *f = "check_header.cpp";
    // digest of check_header.cpp
    const uint8_t buf[16] = {0xf9, 0xd9, 0x81, 0xb7, 0x46, 0x25, 0x56, 0x0a,
                             0x3f, 0x8c, 0xe9, 0x36, 0x9d, 0x54, 0xe3, 0x40};
    skorva_file hf{};
    assert(skorva_file_init(f, &hf, md5) == 0);
    assert(hf.cksum.tag == md5);
    assert(memcmp(buf, hf.cksum.sum.md5, 16) == 0);
    skorva_file_deinit(&hf);
    return 0;
}
