// Reads output/sha256 back: a sha256 record whose digest bytes are 0, 1, 2, ...
#undef NDEBUG
#include <cassert>

#include "check.h"
#include "skorva.h"

int main() {
    // A tag no algorithm has: only a load that succeeds sets it.
    skorva_cksum cksum{};
    cksum.tag = (skorva_algorithm)0xFF;
    FILE *fd = open_or_exit("try_get_cksum_sha256", "output/sha256", "r");
    if (skorva_load_cksum(fd, &cksum) != 0)
        return 1;
    assert(cksum.tag == sha256);
    for (int i = 0; i < 32; i++)
        assert(cksum.sum.sha256[i] == (uint8_t)i);
    fclose(fd);
    return 0;
}
