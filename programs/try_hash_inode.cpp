// Hashes the eight bytes of an inode number as they lie in memory and checks
// the FNV-1a-64 value of AD 10 00 00 00 00 00 00.
#undef NDEBUG
#include <cassert>
#include <cstdint>

#include "hmap.h"

int main() {
    uint64_t inode = 4269;
    uint64_t ret = hash_fnv1a_64(&inode, sizeof inode);
    assert(ret == 5664182581703653080);
    return 0;
}
