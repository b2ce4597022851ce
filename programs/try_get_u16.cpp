// Reads output/u16 back and expects 300.
#undef NDEBUG
#include <cassert>

#include "bytes.h"
#include "check.h"

int main() {
    u16 n;
    n.val = 0;
    FILE *fd = open_or_exit("try_get_u16", "output/u16", "r");
    assert(try_get_u16(fd, &n) == 2);
    // 300 is 0x012C: its two bytes differ, so swapping them would give 11265 instead.
    assert(n.val == 300);
    fclose(fd);
    return 0;
}
