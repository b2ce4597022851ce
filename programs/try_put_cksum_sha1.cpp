// Writes a sha1 checksum record whose digest bytes are 0, 1, 2, ... to output/sha1.
#include "check.h"
#include "skorva.h"

int main() {
    skorva_cksum cksum{};
    cksum.tag = sha1;
    for (int i = 0; i < 20; i++)
        cksum.sum.sha1[i] = (uint8_t)i;
    FILE *fd = open_or_exit("try_put_cksum_sha1", "output/sha1", "w");
    const int ret = skorva_store_cksum(fd, &cksum);
    fflush(fd);
    fclose(fd);
    return ret;
}
