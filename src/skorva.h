// The skorva archive format: records and their stream operations.
//
// An archive is the seven-byte signature followed by node records. Every
// integer is in host byte order (see bytes.h). Records are plain structures
// that the caller allocates or embeds; a record that holds memory owns it
// (from malloc) and its deinit gives it back. No operation here opens,
// positions, flushes or closes a caller's stream.
//
// Results: 0 success; 1 a short read or write of the header or of a device,
// checksum, file-type or file payload record, a file read short from disk, or
// contents that fail their digest; 2 a signature or digest that differs, any
// failure of a name record or of a node's own fields, a damaged record, or a
// file that cannot be opened or measured; -1 memory that could not be had.
#ifndef SKORVA_SKORVA_H
#define SKORVA_SKORVA_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "bytes.h"

// The result codes above, by name. Every operation still returns a plain int.
enum skorva_result : int {
    skorva_ok = 0,
    skorva_short = 1,      // a transfer cut short, or contents that fail their digest
    skorva_damaged = 2,    // a record that differs or is damaged, a file that cannot be opened
    skorva_no_memory = -1, // memory that could not be had
};

// Digest algorithm: one byte on a stream, a 32-bit value in memory.
enum skorva_algorithm : uint32_t { md5 = 0, sha1 = 1, sha256 = 2, skip = 3 };

struct skorva_cksum {
    skorva_algorithm tag;
    union {
        uint8_t md5[16];
        uint8_t sha1[20];
        uint8_t sha256[32];
    } sum;
};

// A regular file's payload: `len` content bytes in `data` (owned, not
// terminated; may be null when len is 0) and their checksum.
struct skorva_file {
    u64 len;
    skorva_cksum cksum;
    uint8_t *data;
};

// A length-prefixed name. `name` is owned and read by `len`, never by a
// terminator: a loaded name has none.
struct skorva_filename {
    u16 len;
    char *name;
};

struct skorva_device {
    u32 major;
    u32 minor;
};

// Kind of a node: one byte on a stream, three bits of the mode word.
enum skorva_filetype : uint32_t {
    regular = 0,
    hardlink = 1,
    softlink = 2,
    directory = 3,
    character = 4,
    block = 5,
    fifo = 6,
    reserved = 7
};

// A kind with its payload: `file` for regular, `target` for hardlink and
// softlink, `dev` for character and block; the other kinds carry nothing.
struct skorva_ftype {
    skorva_filetype tag;
    union {
        skorva_file file;
        skorva_filename target;
        skorva_device dev;
    };
};

// One archive node. Always a single allocation; owns its name buffer and its
// payload buffer, and skorva_node_deinit releases all three.
struct skorva_node {
    skorva_filename name;
    u32 uid;
    u32 gid;
    u64 mtime; // whole seconds since the epoch
    u16 mode;  // the low twelve bits of the file mode (and see skorva_mode_partial)
    skorva_ftype filetype;
};

static_assert(sizeof(skorva_algorithm) == 4 && sizeof(skorva_filetype) == 4);
static_assert(sizeof(skorva_cksum) == 36, "tag then a 32-byte digest union");
static_assert(offsetof(skorva_file, cksum) == 8 && offsetof(skorva_file, data) == 48);

// Stream header --------------------------------------------------------------

// Write the signature 89 73 6B 6F 72 76 61. 0, or 1 when accepted short.
int skorva_try_put_header(FILE *stream);
// Read seven bytes: 0 for the signature, 1 when fewer arrived, 2 when they
// differ. Nothing is pushed back.
int skorva_check_header(FILE *stream);

// Checksum record: tag byte, then 16, 20, 32 or 0 digest bytes ----------------

// 0, or 1 when a write is accepted short or the tag is no algorithm (then
// nothing is written).
int skorva_store_cksum(FILE *stream, const skorva_cksum *cksum);
// 0; 1 when the stream ends (record untouched if not even the tag arrived);
// 2 for a tag byte above 3, the record untouched.
int skorva_load_cksum(FILE *stream, skorva_cksum *cksum);
// Digest bytes that follow the tag: 16, 20 or 32; 0 for `skip` and for a
// value that is no algorithm.
size_t skorva_digest_size(skorva_algorithm tag);
// Set file->cksum.tag and digest the file's len bytes with it. `skip`, or a
// value that is no algorithm, sets the tag and computes nothing.
void skorva_init_cksum(skorva_file *file, skorva_algorithm algorithm);
// 0 when the contents match the digest its tag names (always for `skip`);
// 2 when they differ or the tag is no algorithm.
int skorva_validate_cksum(const skorva_file *file);

// File payload record: len, checksum record, the contents --------------------

// Read the file at `path` whole and digest it; the record then owns the
// contents. The file is opened without following a final symbolic link and
// without blocking, and read only when its descriptor shows a regular file.
// 2 when it cannot be opened or measured or is no regular file, a directory,
// link, pipe or device among them (record untouched); -1 when no buffer
// could be had (`len` set, `data` null); 1 when read short.
int skorva_file_init(const char *path, skorva_file *file, skorva_algorithm algorithm);
// Free the contents if any; nothing else changes.
void skorva_file_deinit(skorva_file *file);
// 0, or 1 when any part is accepted short.
int skorva_store_file(FILE *stream, const skorva_file *file);
// Read a payload and check its digest; the record then owns the contents.
// 1 when cut short or the digest differs (`data` null; a short content read
// gives the one diagnostic of the library), -1 when no buffer could be had.
int skorva_load_file(FILE *stream, skorva_file *file);

// The library's one diagnostic: contents read short. `text` is the whole
// message as printed by default; `length` bytes arrived of `expected`.
struct skorva_diagnostic {
    const char *text;
    uint64_t length;
    uint64_t expected;
};
typedef void (*skorva_diagnostic_sink)(const skorva_diagnostic *diagnostic, void *context);
// Hand the diagnostic to `sink` with `context` from now on; a null sink
// silences it. The default is skorva_diagnostic_to_stderr. Process-wide: set
// it before other threads read archives.
void skorva_set_diagnostic_sink(skorva_diagnostic_sink sink, void *context);
// The default sink: the text on standard error.
void skorva_diagnostic_to_stderr(const skorva_diagnostic *diagnostic, void *context);

// Name record: a 16-bit length, then the bytes -------------------------------

// Take over `name`, a NUL-terminated string from malloc; len is its length.
void skorva_filename_init(char *name, skorva_filename *filename);
// Free the name buffer if any; nothing else changes.
void skorva_filename_deinit(skorva_filename *filename);
// 0, or 2 when accepted short.
int skorva_store_filename(FILE *stream, const skorva_filename *filename);
// 0 with an owned buffer of exactly len bytes (null when len is 0); 2 when cut
// short, -1 when no buffer could be had. A failure acquires no buffer.
int skorva_load_filename(FILE *stream, skorva_filename *filename);

// Device record: major then minor, four bytes each ----------------------------

// Split a device number as the platform reports it.
void skorva_device_init(uint64_t dev, skorva_device *device);
// 0, or 1 when a write is accepted short.
int skorva_try_put_device(FILE *stream, const skorva_device *device);
// 0, or 1 when a read comes back short (members hold what arrived).
int skorva_try_get_device(FILE *stream, skorva_device *device);

// File-type record: the kind byte and the kind's payload ---------------------

// Write the kind byte and payload. A kind above 7 writes nothing and gives 0.
// 1 when the byte, a file payload or a device is accepted short; 2 when a
// link target is.
int skorva_store_filetype(FILE *stream, const skorva_ftype *ft);
// Read the payload of `kind` (the kind byte was read by the caller) into ft,
// whose tag is set first. A kind above 7 reads nothing, leaves ft and gives
// 0. Otherwise the payload reader's result.
int skorva_load_filetype(FILE *stream, skorva_filetype kind, skorva_ftype *ft);

// Node record: name, uid, gid, mtime, mode word, kind byte, payload ------------

// Write the node. 2 for a kind above 7 (nothing written) or a short name,
// uid, gid, mtime or mode word; otherwise skorva_store_filetype's result.
int skorva_store_node(FILE *stream, const skorva_node *node);
// Fill an empty (zeroed) node from the next record. 2 for a short field or a
// kind byte that differs from the mode word's kind, 1 when the stream ends
// before the kind byte, otherwise the payload's result. After a failure the
// node keeps what was read; release it with skorva_node_deinit. `mode` is
// skorva_mode_from_word of the record's mode word.
int skorva_load_node(FILE *stream, skorva_node *node);
// Streaming a node: its head, then its contents in chunks -------------------
//
// A node's head is every byte of its record before the contents. For a
// regular file it ends with the length and the checksum record, and exactly
// `len` content bytes follow; for every other kind the head is the whole
// record. A head followed by its contents is byte for byte what
// skorva_store_node writes.

// Write the head of `node`; a regular file's `data` is not read (it may be
// null). Results as skorva_store_node.
int skorva_store_node_head(FILE *stream, const skorva_node *node);
// Fill an empty (zeroed) node from the head of the next record. A regular
// file gets `len` and `cksum` with `data` null, and the stream then stands at
// its first content byte: the caller reads or skips exactly `len` bytes and
// checks them with a skorva_digest (digest.h). No content is read, and no
// length claim is allocated. Results as skorva_load_node, but for the
// contents, which are the caller's.
int skorva_load_node_head(FILE *stream, skorva_node *node);

// Records from and to something other than a FILE ----------------------------

// Where archive bytes come from: `read` puts up to n bytes at `buffer` and
// gives the count; fewer than n only when the bytes ended or failed, as
// fread does (the caller tells which). `context` is handed to it unchanged.
struct skorva_source {
    size_t (*read)(void *context, void *buffer, size_t n);
    void *context;
};

// Where archive bytes go: `write` takes up to n bytes from `buffer` and gives
// the count it accepted, fewer only when it fails (as fwrite). `context` is
// handed to it unchanged.
struct skorva_sink {
    size_t (*write)(void *context, const void *buffer, size_t n);
    void *context;
};

// skorva_store_node_head, writing to `sink`: the same record writer, the same
// bytes and results. A writer that keeps the bytes of each head (for the
// seal's digest, say) serialises the head once this way.
int skorva_store_node_head_to(const skorva_sink *sink, const skorva_node *node);
// skorva_store_cksum, writing to `sink`.
int skorva_store_cksum_to(const skorva_sink *sink, const skorva_cksum *cksum);

// skorva_load_node_head, reading from `source`: the same record reader, the
// same results. After a regular file's head the source stands at its first
// content byte.
int skorva_load_node_head_from(const skorva_source *source, skorva_node *node);
// skorva_check_header, reading from `source`.
int skorva_check_header_from(const skorva_source *source);

// The end node: kind `reserved`, an empty name, every field zero ------------

// Write the end node, mode word 0x00E0 as every writer made it. Results as
// skorva_store_node.
int skorva_store_end(FILE *stream);
// True for a loaded end node: kind `reserved`, empty name, uid, gid and
// mtime 0, and a mode word of 0x00E0 or 0x80E0 (no permission bit).
bool skorva_is_end_node(const skorva_node *node);

// Mode word: the kind in bits 5 to 7; mode bits 0-4 and 8-11 in place; mode
// bits 5-7 (0040, 0100, 0200) in bits 12-14; bit 15 set to say so. Earlier
// writers left bits 12-15 zero, so their words lack 0040, 0100 and 0200.

// Bit 15 of a node's `mode`: set only by loading a word without bit 15, whose
// mode bits 0040, 0100 and 0200 were not stored and read as clear. The other
// bits of such a mode are exactly those that readers have always taken from
// the word (bits 5 to 7 clear). A mode without it holds the twelve bits whole.
inline constexpr uint16_t skorva_mode_partial = 0x8000;

// The kind in bits 5 to 7 of a mode word.
skorva_filetype skorva_filetype_from_mode(u16 word);
// The node's `mode` that a mode word carries: the twelve bits of a word with
// bit 15; for one without, the word with bits 5 to 7 clear, plus
// skorva_mode_partial.
u16 skorva_mode_from_word(u16 word);
// The mode word for `mode` and the kind: bit 15 set and all twelve bits
// stored (mode bits 12 to 14 are dropped). A mode with skorva_mode_partial
// gives the earlier word again: bits 5 to 7 replaced by the kind, bit 15 clear.
u16 skorva_derive_mode(u16 mode, const skorva_ftype *ft);
// Release the node's name, its payload buffer and the node. Null is ignored.
void skorva_node_deinit(skorva_node *node);
// Extract the loaded node `a` (a skorva_node) through the open extractor `b`
// (a skorva_extractor, extract.h): skorva_extractor_put. 0 when the entry is
// on disk, otherwise its result code; 2 when either is null.
int skorva_extract_node(void *a, void *b);

struct skorva_linklist;
struct stat;

// Node creation from the file system ----------------------------------------
//
// Every function here takes the status of the object itself (a symbolic link
// is stored as a link, never followed), copies uid, gid, the seconds of the
// modification time and the low twelve mode bits. Names and hard-link
// targets are stored in normal form (skorva_normal_name, create.h): `./f`
// gives `f`, `a//b/` gives `a/b`. A regular file is read only through a
// descriptor whose own status shows the object whose status was taken,
// opened without following a link, without blocking and without taking a
// terminal. With a registry, a second name of an object with several links
// (anything but a directory) becomes a hardlink node naming the first; with
// `links` null every name is stored in full. What an object becomes is
// decided by skorva_plan_object (create.h).

// Build a node for the object at `path`, as skorva_create_node_at(AT_FDCWD,
// path, algorithm, links) but without a name: the caller gives it one
// (skorva_filename_init, which takes the buffer over). A hard link's target
// is in normal form. The registry keeps `path` by reference until drained.
// Null when no node can be made: no such path, a socket, an unreadable file
// or target, a file replaced while it was opened or changed as it was read
// (its size or times differ after reading), no memory.
skorva_node *skorva_create_node(const char *path, skorva_algorithm algorithm,
                                skorva_linklist *links);
// As skorva_create_node for `name` relative to the directory open as `dirfd`
// (any name fstatat/openat take; AT_FDCWD for the working directory). The
// node is named by the normal form of `name` (none for `.`). A registry
// keeps `name` by reference; `links` may be null.
skorva_node *skorva_create_node_at(int dirfd, const char *name, skorva_algorithm algorithm,
                                   skorva_linklist *links);
// The node that `st` alone describes, for the caller to complete: kind and
// fields, a device's numbers; a regular file gets `len` = st_size, tag
// `skip` and no contents; a link gets no target. No name. Null for a socket
// (or any type the format cannot hold) or no memory.
skorva_node *skorva_create_node_stat(const struct stat *st);
// Build a node in `*node` for the object open as `fd`, whose status `st` the
// caller took before reading (by name, or of the descriptor). A regular file
// is read from the descriptor's position to its end and digested; a symbolic
// link needs a descriptor of the link itself (O_PATH | O_NOFOLLOW); other
// kinds read nothing. No registry, no name: every node is full. 0; 1 when the
// file changed as it was read: its length differs from st_size (the node
// holds what was read, cut at st_size), or its size, modification or change
// time after reading differs from `st`; 2 when the descriptor's own status
// shows another object or kind than `st` (the name was replaced), a socket,
// or a read that failed (errno tells); -1 no memory. `*node` is null on 2
// and -1.
int skorva_create_node_fd(int fd, const struct stat *st, skorva_algorithm algorithm,
                          skorva_node **node);
// A hardlink node named `name` (null or empty: no name) that names `target`,
// with the fields of `st`. Both are stored in normal form. Null when either
// is longer than a name record holds (65535 bytes) or no memory.
skorva_node *skorva_create_hardlink_node(const char *name, const char *target,
                                         const struct stat *st);

#endif
