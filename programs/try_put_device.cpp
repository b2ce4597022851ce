// Writes the device record 42:69 to output/device; the exit status is the result.
#include "check.h"
#include "skorva.h"

int main() {
    skorva_device dev;
    dev.major.val = 42;
    dev.minor.val = 69;
    FILE *fd = open_or_exit("try_put_device", "output/device", "w");
    const int ret = skorva_try_put_device(fd, &dev);
    fflush(fd);
    fclose(fd);
    return ret;
}
