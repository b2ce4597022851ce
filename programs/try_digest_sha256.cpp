// Digests check_header.cpp with sha256 and compares it with the digest below.
// After check_header.cpp changes, scripts/refresh-digests sets buf anew.
#undef NDEBUG
#include <cassert>
#include <cstring>

#include "skorva.h"

int main() {
    const char *f = "check_header.cpp";
    // digest of check_header.cpp
    const uint8_t buf[32] = {0x27, 0x61, 0x8c, 0x67, 0xd8, 0x5b, 0x44, 0x07, 0xa1, 0xb8, 0xfe,
                             0x74, 0xce, 0xd2, 0xc3, 0xb2, 0x78, 0xe6, 0xb4, 0x5b, 0x23, 0x89,
                             0x80, 0xdf, 0x79, 0xba, 0xbb, 0x66, 0xc7, 0xd3, 0x31, 0xd2};
    skorva_file hf{};
    assert(skorva_file_init(f, &hf, sha256) == 0);
    assert(hf.cksum.tag == sha256);
    assert(memcmp(buf, hf.cksum.sum.sha256, 32) == 0);
    skorva_file_deinit(&hf);
    return 0;
}
