/* Whole archives: a reader that yields entries and proves them, a writer that
 * ends the archive with its seal.
 *
 * This header compiles as C11 and as C++20 and brings no name into a
 * program but those that start with skorva_ or SKORVA_. Handles are opaque;
 * every call that can fail gives a skorva_status, and the handle keeps the
 * text of its last failure (the words the skorva command prints) and the
 * errno value the system gave, if any. A handle is used by one thread at a
 * time.
 *
 * Reading, in ten lines:
 *
 *     skorva_reader *r = skorva_reader_new();
 *     const skorva_entry *e;
 *     skorva_status s = skorva_reader_open_path(r, "a.skv");
 *     while (s == SKORVA_OK && (s = skorva_reader_next(r, &e)) == SKORVA_OK)
 *         printf("%s\n", skorva_entry_name(e, NULL));
 *     if (s != SKORVA_END)
 *         fprintf(stderr, "%s\n", skorva_reader_error(r));
 *     skorva_reader_free(r);
 *
 * The loop above checks every file's contents against its digest, and at its
 * end the seal over every record: SKORVA_END means the whole archive is
 * proven as skorva_reader_seal() says. Entries are handed out as they are
 * read, before the seal is reached: a program that must not act on records
 * the seal may yet refuse reads to the end first. */
#ifndef SKORVA_ARCHIVE_H
#define SKORVA_ARCHIVE_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Results ------------------------------------------------------------------ */

typedef enum skorva_status {
    SKORVA_OK = 0,
    SKORVA_END = 1,            /* no further entry: the archive ended soundly */
    SKORVA_E_USAGE = -1,       /* a null or wrong argument, a call out of order */
    SKORVA_E_SYSTEM = -2,      /* the system refused: see the handle's errno */
    SKORVA_E_MEMORY = -3,      /* no memory */
    SKORVA_E_FORMAT = -4,      /* no archive, or a damaged record */
    SKORVA_E_TRUNCATED = -5,   /* the archive ends inside a record or before its end */
    SKORVA_E_DIGEST = -6,      /* a file's contents differ from their digest */
    SKORVA_E_SEAL = -7,        /* the seal refuses the records, data follow it, or the
                                  key required did not sign it */
    SKORVA_E_UNSUPPORTED = -8, /* signing is not available in this build */
    SKORVA_E_REFUSED = -9      /* an entry that cannot be stored (gone, changed as it
                                  was read, a socket) or made, or one a required key
                                  cannot prove */
} skorva_status;

/* A short, fixed description of a status ("damaged archive"). */
const char *skorva_status_text(skorva_status status);

/* Entries ------------------------------------------------------------------ */

/* What an entry is; the numbers are the format's kinds. */
typedef enum skorva_kind {
    SKORVA_KIND_FILE = 0,
    SKORVA_KIND_HARDLINK = 1, /* a further name of a file: its target is the first */
    SKORVA_KIND_SYMLINK = 2,
    SKORVA_KIND_DIR = 3,
    SKORVA_KIND_CHAR = 4,
    SKORVA_KIND_BLOCK = 5,
    SKORVA_KIND_FIFO = 6
} skorva_kind;

/* The digest that proves a file's contents. */
typedef enum skorva_digest_kind {
    SKORVA_DIGEST_MD5 = 0,
    SKORVA_DIGEST_SHA1 = 1,
    SKORVA_DIGEST_SHA256 = 2,
    SKORVA_DIGEST_NONE = 3
} skorva_digest_kind;

/* One entry: the reader's (valid until its next call of skorva_reader_next)
 * or one a program makes for a writer with skorva_entry_new. Every field is
 * reached through a function, so that an entry can carry more in later
 * versions without changing its callers. */
typedef struct skorva_entry skorva_entry;

/* A new entry: a regular file with an empty name, mode 0644, owner, group and
 * time 0. Null without memory. */
skorva_entry *skorva_entry_new(void);
/* Release an entry made by skorva_entry_new (null is ignored). */
void skorva_entry_free(skorva_entry *entry);

/* The name (any bytes but NUL, terminated by one), its length in *len when
 * len is not null. */
const char *skorva_entry_name(const skorva_entry *entry, size_t *len);
skorva_kind skorva_entry_kind(const skorva_entry *entry);
/* The twelve permission bits (07777). */
uint32_t skorva_entry_mode(const skorva_entry *entry);
uint32_t skorva_entry_uid(const skorva_entry *entry);
uint32_t skorva_entry_gid(const skorva_entry *entry);
/* Modification time, seconds since the epoch. */
int64_t skorva_entry_mtime(const skorva_entry *entry);
/* A file's length in bytes; 0 for every other kind. */
uint64_t skorva_entry_size(const skorva_entry *entry);
/* A link's target (terminated, its length in *len); "" for other kinds. */
const char *skorva_entry_target(const skorva_entry *entry, size_t *len);
/* A device's numbers; 0 for other kinds. */
uint32_t skorva_entry_dev_major(const skorva_entry *entry);
uint32_t skorva_entry_dev_minor(const skorva_entry *entry);
/* The digest a file's contents carry. */
skorva_digest_kind skorva_entry_digest(const skorva_entry *entry);
/* The nanoseconds of the modification time, 0 to 999,999,999. */
uint32_t skorva_entry_mtime_nsec(const skorva_entry *entry);
/* The names the owner and the group had where the archive was made (not
 * terminated, their length in *len when len is not NULL); NULL when the
 * archive gives none. */
const char *skorva_entry_uname(const skorva_entry *entry, size_t *len);
const char *skorva_entry_gname(const skorva_entry *entry, size_t *len);
/* The entry's extended attributes (ACLs and capabilities among them), in
 * the order stored: their number, and the i-th one's full name (terminated),
 * with its value in *value and *len; NULL for an i out of range. */
size_t skorva_entry_xattr_count(const skorva_entry *entry);
const char *skorva_entry_xattr(const skorva_entry *entry, size_t i, const void **value,
                               size_t *len);

/* Setters for an entry a program makes: SKORVA_OK, or SKORVA_E_USAGE for a
 * name or target longer than 65535 bytes, one holding a NUL, a kind that is
 * none, a mode above 07777, or a time before the epoch. */
skorva_status skorva_entry_set_name(skorva_entry *entry, const char *name, size_t len);
skorva_status skorva_entry_set_kind(skorva_entry *entry, skorva_kind kind);
skorva_status skorva_entry_set_mode(skorva_entry *entry, uint32_t mode);
skorva_status skorva_entry_set_owner(skorva_entry *entry, uint32_t uid, uint32_t gid);
skorva_status skorva_entry_set_mtime(skorva_entry *entry, int64_t mtime);
skorva_status skorva_entry_set_target(skorva_entry *entry, const char *target, size_t len);
skorva_status skorva_entry_set_device(skorva_entry *entry, uint32_t major, uint32_t minor);
/* The nanoseconds of the modification time: SKORVA_E_USAGE from 1,000,000,000.
 * A hard link carries no time or attributes of its own: a writer refuses one
 * given nanoseconds or attributes. */
skorva_status skorva_entry_set_mtime_nsec(skorva_entry *entry, uint32_t nsec);
/* The names of the entry's owner and group, bound to its uid and gid in the
 * archive (`len` bytes, 1 to 255, no NUL, no '/': SKORVA_E_USAGE otherwise;
 * NULL and 0: none). An id is bound to one name for the whole archive: a
 * writer refuses an entry that names an id bound to another name before. */
skorva_status skorva_entry_set_uname(skorva_entry *entry, const char *name, size_t len);
skorva_status skorva_entry_set_gname(skorva_entry *entry, const char *name, size_t len);
/* Set the extended attribute `name` (terminated, 1 to 255 bytes; the full
 * name, "user.x" or "system.posix_acl_access") to `len` bytes at `value`,
 * replacing a value set before; stored in byte order of their names. Clear
 * removes every attribute. */
skorva_status skorva_entry_set_xattr(skorva_entry *entry, const char *name, const void *value,
                                     size_t len);
skorva_status skorva_entry_clear_xattrs(skorva_entry *entry);

/* Reading ------------------------------------------------------------------ */

/* What the end of an archive proved of its records. */
typedef enum skorva_seal_verdict {
    SKORVA_SEAL_UNREAD = 0,   /* the end was not reached */
    SKORVA_SEAL_UNSEALED = 1, /* the plain end node of an earlier writer: contents
                                 are proven, the records themselves are not */
    SKORVA_SEAL_SEALED = 2,   /* every record is proven unchanged since it was written */
    SKORVA_SEAL_SIGNED = 3,   /* sealed, and signed by the key skorva_reader_signer gives */
    SKORVA_SEAL_DAMAGED = 4,  /* the seal is damaged, or the records differ from it */
    SKORVA_SEAL_TRAILING = 5  /* data follow the end */
} skorva_seal_verdict;

typedef struct skorva_reader skorva_reader;

/* Bytes from a program: up to len of them at buf, their count, 0 at the end,
 * -1 with errno set on failure. */
typedef ptrdiff_t (*skorva_read_fn)(void *context, void *buf, size_t len);

/* A new reader; null without memory. */
skorva_reader *skorva_reader_new(void);
/* Close the archive and release the reader (null is ignored). */
void skorva_reader_free(skorva_reader *reader);

/* Before opening: the archive must be signed by the Ed25519 key in `pem`
 * (`len` bytes of PEM text, a public or a private key); at its end the reader
 * refuses it otherwise (SKORVA_E_SEAL). A signature proves a file's contents
 * only through a SHA-256 digest: each file with another digest, or none, is
 * refused as it is met (see skorva_reader_next). SKORVA_E_UNSUPPORTED when this build
 * cannot check signatures, SKORVA_E_FORMAT when the text holds no such key. */
skorva_status skorva_reader_require_key(skorva_reader *reader, const void *pem, size_t len);
/* The same, with the key read from the file at `path`. */
skorva_status skorva_reader_require_key_file(skorva_reader *reader, const char *path);
/* Before opening: with `on`, contents are never read; skorva_reader_next
 * passes over them, seeking where the archive can seek, and checks neither
 * digests nor the seal (the verdict is then SKORVA_SEAL_UNREAD). */
skorva_status skorva_reader_set_heads_only(skorva_reader *reader, int on);

/* Open an archive and check its signature. A zstd-compressed archive (one
 * frame or several, skippable frames anywhere) is told by its first bytes
 * and read decompressed. The descriptor and the FILE stay the caller's; the
 * FILE is read through, so what it buffered is not lost. A reader opens one
 * archive in its life. */
skorva_status skorva_reader_open_path(skorva_reader *reader, const char *path);
skorva_status skorva_reader_open_fd(skorva_reader *reader, int fd);
skorva_status skorva_reader_open_file(skorva_reader *reader, FILE *file);
skorva_status skorva_reader_open_callbacks(skorva_reader *reader, skorva_read_fn read,
                                           void *context);

/* The next entry, in *entry (valid until the next call). What the program
 * left unread of the previous file's contents is read and checked first
 * (passed over unread in heads-only mode). SKORVA_END once the archive ended
 * soundly and, with a key required, was signed by it; the verdict is then
 * SKORVA_SEAL_UNSEALED, SKORVA_SEAL_SEALED or SKORVA_SEAL_SIGNED. Any other
 * status is a failure; after SKORVA_E_DIGEST, after SKORVA_E_FORMAT for an
 * entry of a later format (which this reader passes over), and after
 * SKORVA_E_REFUSED for a file a required key cannot prove (which is not
 * handed out, its contents passed over), the next entry can still be read;
 * after every other failure the reader gives the same failure again. */
skorva_status skorva_reader_next(skorva_reader *reader, const skorva_entry **entry);
/* Up to `len` bytes of the current file's contents; their count in *got,
 * 0 once the contents are read. When the last byte has been read the digest
 * is checked: a mismatch gives SKORVA_E_DIGEST (with *got the bytes read). */
skorva_status skorva_reader_read(skorva_reader *reader, void *buf, size_t len, size_t *got);
/* Pass over what is left of the current file's contents without checking
 * them, seeking where the archive can seek. */
skorva_status skorva_reader_skip(skorva_reader *reader);
/* Read every remaining entry and its contents to the end: SKORVA_END when
 * the whole archive is proven, else the first failure (a digest that differs
 * and a file the key cannot prove do not stop the reading; they are given at
 * the end). */
skorva_status skorva_reader_verify(skorva_reader *reader);

/* Extract every remaining entry beneath the directory `dir`, never outside
 * it, as the skorva command does: each object is made under a private name
 * and nothing is put at a final name until the archive's end was read and
 * accepted (with a key required, its signature), so a damaged or forged
 * archive changes nothing there. Entries that cannot be made, files whose
 * contents differ from their digest and files a required key cannot prove
 * are left out and the rest goes on: once everything else is in place the
 * result is SKORVA_E_DIGEST for the first such file, else SKORVA_E_REFUSED
 * with the first entry refused. Owners are
 * the caller's unless `same_owner` (which needs the privilege to give them).
 * SKORVA_END when everything was extracted. */
skorva_status skorva_reader_extract(skorva_reader *reader, const char *dir, int same_owner);
/* The threads skorva_reader_extract writes and digests files on: 0 or 1
 * (the default) the caller's alone; more, that many besides it, which block
 * every signal. Files are still put in place in archive order, and the
 * result is the same. */
skorva_status skorva_reader_set_jobs(skorva_reader *reader, unsigned jobs);

/* What the end proved, once SKORVA_END (or SKORVA_E_SEAL) was given. */
skorva_seal_verdict skorva_reader_seal(const skorva_reader *reader);
/* The public key that signed the archive (32 bytes), for SKORVA_SEAL_SIGNED;
 * SKORVA_E_USAGE otherwise. */
skorva_status skorva_reader_signer(const skorva_reader *reader, uint8_t key[32]);
/* The text of the last failure ("" when none), valid until the next call. */
const char *skorva_reader_error(const skorva_reader *reader);
/* The errno value of the last failure, 0 when the system gave none. */
int skorva_reader_errno(const skorva_reader *reader);

/* Writing ------------------------------------------------------------------ */

typedef struct skorva_writer skorva_writer;

/* Bytes to a program: `len` bytes at buf, all of them; 0, or -1 with errno
 * set on failure. */
typedef int (*skorva_write_fn)(void *context, const void *buf, size_t len);

/* A new writer: SHA-256 digests, no compression, no signature. Null without
 * memory. */
skorva_writer *skorva_writer_new(void);
/* Release the writer. An archive not closed is abandoned: a temporary file
 * is removed, and the archive it would have replaced is left as it was. */
void skorva_writer_free(skorva_writer *writer);

/* Before opening: the digest of files' contents. */
skorva_status skorva_writer_set_digest(skorva_writer *writer, skorva_digest_kind digest);
/* Before opening: compress with zstd at `level` (1 to 22; 0: no compression). */
skorva_status skorva_writer_set_zstd(skorva_writer *writer, int level);
/* Before opening: the threads compression may use besides the caller's, and
 * the threads that read and digest files from disk (one at least). */
skorva_status skorva_writer_set_jobs(skorva_writer *writer, unsigned jobs);
/* Before opening: sign the seal with the Ed25519 private key in `pem` (or in
 * the file at `path`). SKORVA_E_UNSUPPORTED when this build cannot sign,
 * SKORVA_E_FORMAT when the text holds no private key. */
skorva_status skorva_writer_set_key(skorva_writer *writer, const void *pem, size_t len);
skorva_status skorva_writer_set_key_file(skorva_writer *writer, const char *path);

/* Open the archive and write its signature. A path is written through a new
 * file beside it, which takes the path's place only when the writer closes
 * soundly (and is removed when it does not). In a directory that other users
 * may write and that is not sticky, they can rename or replace any file in
 * it, the archive once in place included: what then stands at the path is
 * theirs, and only a reader's key proves it. The descriptor and the FILE stay
 * the caller's. */
skorva_status skorva_writer_open_path(skorva_writer *writer, const char *path);
skorva_status skorva_writer_open_fd(skorva_writer *writer, int fd);
skorva_status skorva_writer_open_file(skorva_writer *writer, FILE *file);
skorva_status skorva_writer_open_callbacks(skorva_writer *writer, skorva_write_fn write,
                                           void *context);

/* Add the object `name` beneath the directory `dir` (null: the working
 * directory), as it is, never following a symbolic link on the way or at its
 * end; `name` (relative, without a `..` component: SKORVA_E_USAGE) is its
 * member name in normal form ("./a//b/" is "a/b"). A second name of a file
 * already added becomes a hard link. SKORVA_E_REFUSED (and the archive goes
 * on) for an object that is gone or a socket (left out), or a file that
 * changed as it was read (stored as it was read). */
skorva_status skorva_writer_add_path(skorva_writer *writer, const char *dir, const char *name);
/* Add `name` beneath `dir` and, for a directory, everything beneath it,
 * each directory's entries in byte order of their names. Objects refused
 * are left out; the first refusal is the result (SKORVA_E_REFUSED) once the
 * rest is added. The archive being written is never added to itself. */
skorva_status skorva_writer_add_tree(skorva_writer *writer, const char *dir, const char *name);
/* Add an entry from memory: a file's `len` contents at `data` (for other
 * kinds `len` must be 0). */
skorva_status skorva_writer_add(skorva_writer *writer, const skorva_entry *entry, const void *data,
                                size_t len);
/* Add a file from memory in pieces: begin, write any number of times, end.
 * The contents are held in an unnamed temporary file meanwhile. */
skorva_status skorva_writer_begin(skorva_writer *writer, const skorva_entry *entry);
skorva_status skorva_writer_write(skorva_writer *writer, const void *data, size_t len);
skorva_status skorva_writer_end(skorva_writer *writer);
/* End the archive with its seal (signed when a key was set), flush it and,
 * for a path, put it in place. */
skorva_status skorva_writer_close(skorva_writer *writer);

/* The text of the last failure ("" when none), valid until the next call. */
const char *skorva_writer_error(const skorva_writer *writer);
/* The errno value of the last failure, 0 when the system gave none. */
int skorva_writer_errno(const skorva_writer *writer);

#ifdef __cplusplus
}
#endif

#endif
