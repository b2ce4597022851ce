// What every check program shares: opening its one file under output/.
#ifndef SKORVA_PROGRAMS_CHECK_H
#define SKORVA_PROGRAMS_CHECK_H

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// The open stream, or a one-line message on standard error and exit status 2,
// which no library result uses: a stream that failed to open never reaches the
// library.
inline FILE *open_or_exit(const char *program, const char *path, const char *mode) {
    FILE *fd = fopen(path, mode);
    if (fd == nullptr) {
        fprintf(stderr, "%s: %s: %s\n", program, path, strerror(errno));
        exit(2);
    }
    return fd;
}

#endif
