// Writes 300 as a u16 to output/u16.
#undef NDEBUG
#include <cassert>

#include "bytes.h"
#include "check.h"

int main() {
    u16 n;
    n.val = 300;
    FILE *fd = open_or_exit("try_put_u16", "output/u16", "w");
    assert(try_put_u16(fd, &n) == 2);
    fflush(fd);
    fclose(fd);
    return 0;
}
