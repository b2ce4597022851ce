/* A C11 program of the archive API alone: it names its own u64, skip and
 * regular, as programs do, writes a sealed, signed, zstd archive of memory
 * entries and of a tree, reads it back with the key required, and verifies
 * it. Usage: c_client WORK_DIR [KEY.pem PUB.pem] (without keys: unsigned).
 * Exit 0 when every step gave what it must. */
#include <skorva/archive.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Makes a round trip through the public API: main has write_archive build the archive and, only if
   nothing failed, has read_archive walk its entries and then verify it with a second reader.
   Failures don't stop a step. They add up in one shared counter, which decides both whether
   reading starts and the exit status. With a key pair, the private key goes to the writer and the
   public one to both readers, and the expected seal changes to match. */
typedef uint64_t u64;
/* This and the enum below would not compile if the public header declared the same names at file
   scope. Their values leave the checks as they are: 2 + 0 files, and a condition that is true. */
static int skip = 0;
enum { regular = 1 };

static int fails = 0;
/* Counts a failure and carries on, so one run can report several. The do/while makes it a single
   statement, which the unbraced ifs below rely on. */
#define CHECK(cond)                                                                                \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            fprintf(stderr, "c_client:%d: %s\n", __LINE__, #cond);                                 \
            fails++;                                                                               \
        }                                                                                          \
    } while (0)

static const char contents[] = "contents of the memory file\n";

static int write_archive(const char *path, const char *tree, const char *key) {
    skorva_writer *w = skorva_writer_new();
    skorva_entry *e = skorva_entry_new();
    CHECK(w != NULL && e != NULL);
    CHECK(skorva_writer_set_zstd(w, 3) == SKORVA_OK);
    CHECK(skorva_writer_set_jobs(w, 2) == SKORVA_OK);
    if (key != NULL)
        CHECK(skorva_writer_set_key_file(w, key) == SKORVA_OK);
    CHECK(skorva_writer_open_path(w, path) == SKORVA_OK);
    CHECK(skorva_entry_set_name(e, "memory.txt", 10) == SKORVA_OK);
    CHECK(skorva_entry_set_owner(e, 1000, 100) == SKORVA_OK);
    CHECK(skorva_entry_set_mtime(e, 1700000000) == SKORVA_OK);
    CHECK(skorva_entry_set_mtime_nsec(e, 123456789) == SKORVA_OK);
    CHECK(skorva_entry_set_uname(e, "alice", 5) == SKORVA_OK);
    CHECK(skorva_entry_set_gname(e, "staff", 5) == SKORVA_OK);
    CHECK(skorva_entry_set_xattr(e, "user.note", "hi", 2) == SKORVA_OK);
    /* The size leaves out the terminating NUL: the array has 29 bytes, of which 28 are stored. */
    CHECK(skorva_writer_add(w, e, contents, sizeof contents - 1) == SKORVA_OK);
    CHECK(skorva_writer_add_tree(w, tree, "sub") == SKORVA_OK);
    CHECK(skorva_writer_close(w) == SKORVA_OK);
    /* The error text is fetched before the writer is freed. */
    if (fails)
        fprintf(stderr, "writer: %s\n", skorva_writer_error(w));
    skorva_entry_free(e);
    skorva_writer_free(w);
    return fails;
}

static void read_archive(const char *path, const char *pub) {
    skorva_reader *r = skorva_reader_new();
    const skorva_entry *e = NULL;
    u64 entries = 0, files = 0;
    skorva_status s;
    CHECK(r != NULL);
    if (pub != NULL)
        CHECK(skorva_reader_require_key_file(r, pub) == SKORVA_OK);
    CHECK(skorva_reader_open_path(r, path) == SKORVA_OK);
    /* Any status but OK ends the loop, so the check after it must tell the archive's end from an
       error. */
    while ((s = skorva_reader_next(r, &e)) == SKORVA_OK) {
        entries++;
        if (skorva_entry_kind(e) == SKORVA_KIND_FILE && regular)
            files++;
        if (strcmp(skorva_entry_name(e, NULL), "memory.txt") == 0) {
            /* Larger than the 28 bytes expected, so an entry that came back too long would show in
               got. */
            char buf[64];
            size_t got = 0;
            CHECK(skorva_reader_read(r, buf, sizeof buf, &got) == SKORVA_OK);
            CHECK(got == sizeof contents - 1 && memcmp(buf, contents, got) == 0);
            const void *value = NULL;
            size_t len = 0;
            CHECK(skorva_entry_uid(e) == 1000 && skorva_entry_mtime(e) == 1700000000);
            CHECK(skorva_entry_mtime_nsec(e) == 123456789);
            CHECK(skorva_entry_uname(e, &len) != NULL && len == 5 &&
                  memcmp(skorva_entry_uname(e, NULL), "alice", 5) == 0);
            CHECK(skorva_entry_gname(e, &len) != NULL && len == 5 &&
                  memcmp(skorva_entry_gname(e, NULL), "staff", 5) == 0);
            CHECK(skorva_entry_xattr_count(e) == 1);
            /* The first call fills value and len, and && ensures that happens before they are
               compared. */
            CHECK(skorva_entry_xattr(e, 0, &value, &len) != NULL &&
                  strcmp(skorva_entry_xattr(e, 0, NULL, NULL), "user.note") == 0 && len == 2 &&
                  memcmp(value, "hi", 2) == 0);
        }
    }
    CHECK(s == SKORVA_END);
    if (s != SKORVA_END)
        fprintf(stderr, "reader: %s\n", skorva_reader_error(r));
    /* memory.txt accounts for one entry and one file, so the tree must supply at least two more
       entries, one of them a file. */
    CHECK(entries >= 3 && files >= 2 + (u64)skip);
    CHECK(skorva_reader_seal(r) == (pub != NULL ? SKORVA_SEAL_SIGNED : SKORVA_SEAL_SEALED));
    skorva_reader_free(r);

    /* verify: a reader read to its end */
    r = skorva_reader_new();
    if (pub != NULL)
        CHECK(skorva_reader_require_key_file(r, pub) == SKORVA_OK);
    CHECK(skorva_reader_open_path(r, path) == SKORVA_OK);
    /* Success here is END, not OK. */
    CHECK(skorva_reader_verify(r) == SKORVA_END);
    skorva_reader_free(r);
}

int main(int argc, char **argv) {
    char path[4096], tree[4096];
    /* Keys come as a pair or not at all, so a lone KEY.pem is a usage error. */
    if (argc != 2 && argc != 4) {
        fprintf(stderr, "usage: c_client WORK_DIR [KEY.pem PUB.pem]\n");
        return 2;
    }
    snprintf(path, sizeof path, "%s/a.skv.zst", argv[1]);
    /* The caller must have filled this directory beforehand, as nothing here creates it. */
    snprintf(tree, sizeof tree, "%s/tree", argv[1]);
    if (write_archive(path, tree, argc == 4 ? argv[2] : NULL) == 0)
        read_archive(path, argc == 4 ? argv[3] : NULL);
    return fails == 0 ? 0 : 1;
}
