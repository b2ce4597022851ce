/* extract ARCHIVE DIR [PUB.pem]: recreate the entries beneath DIR. Nothing
 * is put in place until the archive's seal (and, with PUB, its signature by
 * that key) is accepted; DIR is never left. */
#include <skorva/archive.h>

#include <stdio.h>

int main(int argc, char **argv) {
    if (argc != 3 && argc != 4) {
        fprintf(stderr, "usage: extract ARCHIVE DIR [PUB.pem]\n");
        return 2;
    }
    skorva_reader *r = skorva_reader_new();
    skorva_status s = argc == 4 ? skorva_reader_require_key_file(r, argv[3]) : SKORVA_OK;
    if (s == SKORVA_OK)
        s = skorva_reader_open_path(r, argv[1]);
    if (s == SKORVA_OK)
        s = skorva_reader_extract(r, argv[2], 0);
    if (s != SKORVA_END)
        fprintf(stderr, "extract: %s\n", skorva_reader_error(r));
    skorva_reader_free(r);
    return s == SKORVA_END ? 0 : 1;
}
