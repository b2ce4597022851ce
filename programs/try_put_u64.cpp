// Writes 1234567890 as a u64 to output/u64.
#undef NDEBUG
#include <cassert>

#include "bytes.h"
#include "check.h"

int main() {
    u64 n;
    n.val = 1234567890;
    FILE *fd = open_or_exit("try_put_u64", "output/u64", "w");
    assert(try_put_u64(fd, &n) == 8);
    fflush(fd);
    fclose(fd);
    return 0;
}
