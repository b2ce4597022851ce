// Writes a sha256 checksum record whose digest bytes are 0, 1, 2, ... to output/sha256.
#include "check.h"
#include "skorva.h"

int main() {
    skorva_cksum cksum{};
    cksum.tag = sha256;
    for (int i = 0; i < 32; i++)
        cksum.sum.sha256[i] = (uint8_t)i;
    FILE *fd = open_or_exit("try_put_cksum_sha256", "output/sha256", "w");
    const int ret = skorva_store_cksum(fd, &cksum);
    fflush(fd);
    fclose(fd);
    return ret;
}
