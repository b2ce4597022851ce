// Stores the payload of try_get_device.cpp, digested with sha1, in
// output/try_put_file_sha1.
#undef NDEBUG
#include <cassert>

#include "check.h"
#include "skorva.h"

int main() {
    const char *f = "try_get_device.cpp";
    skorva_file hf{};
    assert(skorva_file_init(f, &hf, sha1) == 0);
    FILE *fd = open_or_exit("try_put_file_sha1", "output/try_put_file_sha1", "w");
    assert(skorva_store_file(fd, &hf) == 0);
    fflush(fd);
    fclose(fd);
    skorva_file_deinit(&hf);
    return 0;
}
