/* create ARCHIVE DIR [KEY.pem]: archive everything beneath DIR (names
 * relative to it), with zstd when ARCHIVE ends in ".zst", signed with KEY. */
#include <skorva/archive.h>

#include <stdio.h>
#include <string.h>

int main(int argc, char **argv) {
    if (argc != 3 && argc != 4) {
        fprintf(stderr, "usage: create ARCHIVE DIR [KEY.pem]\n");
        return 2;
    }
    const size_t len = strlen(argv[1]);
    skorva_writer *w = skorva_writer_new();
    skorva_status s = SKORVA_OK;
    if (len > 4 && strcmp(argv[1] + len - 4, ".zst") == 0)
        s = skorva_writer_set_zstd(w, 3);
    if (s == SKORVA_OK && argc == 4)
        s = skorva_writer_set_key_file(w, argv[3]);
    if (s == SKORVA_OK)
        s = skorva_writer_open_path(w, argv[1]);
    if (s == SKORVA_OK) /* "." : the directory's entries, at the top */
        s = skorva_writer_add_tree(w, argv[2], ".");
    /* An object left out (a socket, a file that changed) is told; the rest is written. */
    const skorva_status added = s;
    if (s == SKORVA_E_REFUSED) {
        fprintf(stderr, "create: %s\n", skorva_writer_error(w));
        s = SKORVA_OK;
    }
    if (s == SKORVA_OK)
        s = skorva_writer_close(w); /* the seal, the signature, the rename into place */
    if (s != SKORVA_OK)
        fprintf(stderr, "create: %s\n", skorva_writer_error(w));
    skorva_writer_free(w);
    return s == SKORVA_OK && added == SKORVA_OK ? 0 : 1;
}
