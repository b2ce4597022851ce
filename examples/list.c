/* list ARCHIVE [PUB.pem]: every entry's kind, mode, size and name, then what
 * the archive's end proved. Contents are checked on the way. */
#include <skorva/archive.h>

#include <inttypes.h>
#include <stdio.h>

int main(int argc, char **argv) {
    /* Both tables are indexed directly by library enum values, so their order must follow
       skorva_kind and skorva_seal_verdict. */
    static const char kinds[] = "-hldcbp";
    static const char *const seals[] = {"not read", "unsealed", "sealed",
                                        "signed",   "damaged",  "data after the end"};
    if (argc != 2 && argc != 3) {
        fprintf(stderr, "usage: list ARCHIVE [PUB.pem]\n");
        return 2;
    }
    skorva_reader *r = skorva_reader_new();
    /* The key must be set before opening; an opened reader refuses it with SKORVA_E_USAGE. */
    skorva_status s = argc == 3 ? skorva_reader_require_key_file(r, argv[2]) : SKORVA_OK;
    if (s == SKORVA_OK)
        s = skorva_reader_open_path(r, argv[1]);
    const skorva_entry *e;
    /* Each call first digests what is left of the previous file, so contents are checked without
       being read here. A digest mismatch also ends the listing. */
    while (s == SKORVA_OK && (s = skorva_reader_next(r, &e)) == SKORVA_OK)
        printf("%c %04" PRIo32 " %10" PRIu64 " %s\n", kinds[skorva_entry_kind(e)],
               skorva_entry_mode(e), skorva_entry_size(e), skorva_entry_name(e, NULL));
    /* A refused seal or trailing data arrives as SKORVA_E_SEAL, so it takes the error branch. */
    if (s == SKORVA_END)
        printf("%s\n", seals[skorva_reader_seal(r)]);
    else
        fprintf(stderr, "list: %s\n", skorva_reader_error(r));
    skorva_reader_free(r);
    return s == SKORVA_END ? 0 : 1;
}
