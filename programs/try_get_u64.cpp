// Reads output/u64 back and expects 1234567890.
#undef NDEBUG
#include <cassert>

#include "bytes.h"
#include "check.h"

int main() {
    u64 n;
    n.val = 0;
    FILE *fd = open_or_exit("try_get_u64", "output/u64", "r");
    assert(try_get_u64(fd, &n) == 8);
    // 1234567890 is 0x499602D2, so the upper four of the value's eight bytes must be zero.
    assert(n.val == 1234567890);
    fclose(fd);
    return 0;
}
