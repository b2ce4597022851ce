// Hashes the six letters of "skorva" (not its terminating zero byte) and checks
// their FNV-1a-64 value.
#undef NDEBUG
#include <cassert>
#include <cstdint>

#include "hmap.h"

int main() {
    uint64_t ret = hash_str_fnv1a_64("skorva");
    // The literal is above the signed 64-bit range: g++ warns and gives it a
    // wider type that holds it exactly, so the comparison is of the true value.
    assert(ret == 17896997155852144767);
    return 0;
}
