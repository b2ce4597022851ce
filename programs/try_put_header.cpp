// Writes the stream signature to output/header; the exit status is the result.
#include "check.h"
#include "skorva.h"

int main() {
    FILE *fd = open_or_exit("try_put_header", "output/header", "w");
    const int ret = skorva_try_put_header(fd);
    fflush(fd);
    fclose(fd);
    return ret;
}
