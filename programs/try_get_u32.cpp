// Reads output/u32 back and expects 123456.
#undef NDEBUG
#include <cassert>

#include "bytes.h"
#include "check.h"

int main() {
    u32 n;
    n.val = 0;
    FILE *fd = open_or_exit("try_get_u32", "output/u32", "r");
    // The read is made inside the assert, so with NDEBUG defined nothing would be read.
    assert(try_get_u32(fd, &n) == 4);
    assert(n.val == 123456);
    fclose(fd);
    return 0;
}
