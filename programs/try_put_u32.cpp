// Writes 123456 as a u32 to output/u32.
#undef NDEBUG
#include <cassert>

#include "bytes.h"
#include "check.h"

int main() {
    u32 n;
    n.val = 123456;
    FILE *fd = open_or_exit("try_put_u32", "output/u32", "w");
    assert(try_put_u32(fd, &n) == 4);
    fflush(fd);
    fclose(fd);
    return 0;
}
