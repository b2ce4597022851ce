// Stores the payload of try_get_device.cpp in output/try_put_file_sha256.
// It digests with SHA-1, not SHA-256, so its file is byte for byte that of
// try_put_file_sha1: the reader must take the algorithm from the stored tag.
#undef NDEBUG
#include <cassert>

#include "check.h"
#include "skorva.h"

int main() {
    const char *f = "try_get_device.cpp";
    skorva_file hf{};
    assert(skorva_file_init(f, &hf, sha1) == 0);
    FILE *fd = open_or_exit("try_put_file_sha256", "output/try_put_file_sha256", "w");
    assert(skorva_store_file(fd, &hf) == 0);
    fflush(fd);
    fclose(fd);
    skorva_file_deinit(&hf);
    return 0;
}
