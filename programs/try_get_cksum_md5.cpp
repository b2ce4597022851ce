// Reads output/md5 back: a md5 record whose digest bytes are 0, 1, 2, ...
#undef NDEBUG
#include <cassert>

#include "check.h"
#include "skorva.h"

int main() {
    // A tag no algorithm has: only a load that succeeds sets it.
    skorva_cksum cksum{};
    cksum.tag = (skorva_algorithm)0xFF;
    FILE *fd = open_or_exit("try_get_cksum_md5", "output/md5", "r");
    if (skorva_load_cksum(fd, &cksum) != 0)
        return 1;
    assert(cksum.tag == md5);
    for (int i = 0; i < 16; i++)
        assert(cksum.sum.md5[i] == (uint8_t)i);
    fclose(fd);
    return 0;
}
