// check_header: tells whether files begin with the skorva signature.
//
//   check_header FILE...
//
// Prints "FILE: skorva archive" or "FILE: not a skorva archive" for each.
// Exit status 0 when every file is an archive, 1 when one is not, 2 when one
// cannot be opened or no file was named.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "skorva.h"

// 0 archive, 1 not an archive (short or different), 2 cannot be opened.
static int check_one(const char *path) {
    FILE *stream = fopen(path, "rb");
    if (stream == nullptr) {
        fprintf(stderr, "check_header: %s: %s\n", path, strerror(errno));
        return 2;
    }
    const int rc = skorva_check_header(stream);
    fclose(stream);
    printf("%s: %s\n", path, rc == 0 ? "skorva archive" : "not a skorva archive");
    return rc == 0 ? 0 : 1;
}

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: check_header FILE...\n");
        return 2;
    }
    int status = 0;
    for (int i = 1; i < argc; i++) {
        const int rc = check_one(argv[i]);
        if (rc > status)
            status = rc;
    }
    return status;
}
