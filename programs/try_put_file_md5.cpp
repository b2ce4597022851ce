// Stores the payload of try_get_device.cpp, digested with md5, in
// output/try_put_file_md5.
#undef NDEBUG
#include <cassert>

#include "check.h"
#include "skorva.h"

int main() {
    const char *f = "try_get_device.cpp";
    skorva_file hf{};
    assert(skorva_file_init(f, &hf, md5) == 0);
    FILE *fd = open_or_exit("try_put_file_md5", "output/try_put_file_md5", "w");
    assert(skorva_store_file(fd, &hf) == 0);
    fflush(fd);
    fclose(fd);
    skorva_file_deinit(&hf);
    return 0;
}
