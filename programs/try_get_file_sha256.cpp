// Reads output/try_put_file_sha256 back, which checks its stored digest; the
// exit status is the result.
#include "check.h"
#include "skorva.h"

int main() {
    skorva_file hf{};
    FILE *fd = open_or_exit("try_get_file_sha256", "output/try_put_file_sha256", "r");
    const int ret = skorva_load_file(fd, &hf);
    fclose(fd);
    skorva_file_deinit(&hf);
    return ret;
}
