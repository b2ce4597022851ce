// Writes a md5 checksum record whose digest bytes are 0, 1, 2, ... to output/md5.
#include "check.h"
#include "skorva.h"

int main() {
    skorva_cksum cksum{};
    cksum.tag = md5;
    for (int i = 0; i < 16; i++)
        cksum.sum.md5[i] = (uint8_t)i;
    FILE *fd = open_or_exit("try_put_cksum_md5", "output/md5", "w");
    const int ret = skorva_store_cksum(fd, &cksum);
    fflush(fd);
    fclose(fd);
    return ret;
}
