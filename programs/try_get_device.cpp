// Reads output/device back and expects 42:69. This source file is also the
// input of the file payload writers.
#undef NDEBUG
#include <cassert>

#include "check.h"
#include "skorva.h"

int main() {
    skorva_device dev{};
    FILE *fd = open_or_exit("try_get_device", "output/device", "r");
    const int ret = skorva_try_get_device(fd, &dev);
    fclose(fd);
    if (ret != 0)
        return ret;
    assert(dev.major.val == 42);
    assert(dev.minor.val == 69);
    return 0;
}
