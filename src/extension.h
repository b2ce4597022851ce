// Extension nodes: what a node record cannot hold, carried by kind-7 nodes
// that stand directly before the entry they extend.
//
// An extension node is kind `reserved`, uid, gid and mtime 0, mode word
// 0x00E0, and its name is the extension record:
//
//   6 bytes   00 6D 65 74 61 01: a NUL (no entry name holds one), "meta", 1
//   fields    to the end of the name, each: tag (1 byte), length L (u16, host
//             order), L bytes of value
//
//   01  the time's nanoseconds: u32, 0 to 999,999,999
//   02  an extended attribute: k (1 to 255), k bytes of its full name, then
//       the value (the rest of the field, may be empty)
//   03  more bytes of the value of the 02 field just before it, in this node
//       or the extension node before
//   04  an owner name: u32 uid, then 1 to 255 bytes of name (no NUL, no '/'),
//       bound from here to the end of the archive
//   05  a group name: the same for a gid
//
// Fields 01 to 03 belong to the next entry, 04 and 05 to the archive. An
// entry's extension data travel beside its node (skorva_ext); the node
// record itself is unchanged.
#ifndef SKORVA_EXTENSION_H
#define SKORVA_EXTENSION_H

#include <cstddef>
#include <cstdint>

#include "skorva.h"

inline constexpr size_t skorva_ext_prefix_size = 6; // NUL, "meta", version
inline constexpr uint32_t skorva_ext_nsec_limit = 1000000000u;
// The longest value a reader takes (all of one entry's values together): far
// above what Linux lets one attribute hold (64 KiB), and a bound on the
// memory a damaged archive can make a reader claim.
inline constexpr size_t skorva_ext_values_max = 64u << 20;

enum skorva_ext_tag : uint8_t {
    skorva_ext_nsec = 0x01,
    skorva_ext_xattr = 0x02,
    skorva_ext_more = 0x03,
    skorva_ext_owner = 0x04,
    skorva_ext_group = 0x05,
    skorva_ext_critical = 0x80, // unknown tags from here up refuse the entry
};

// One extended attribute: its full name (`user.x`, `system.posix_acl_access`)
// and its value. Both from malloc, owned by the skorva_ext that holds it.
struct skorva_xattr {
    char *name; // NUL-terminated, 1 to 255 bytes
    uint8_t *value;
    size_t len;
};

// An entry's extension data. Zero-initialise it; release with
// skorva_ext_deinit.
struct skorva_ext {
    uint32_t nsec; // nanoseconds of the modification time
    skorva_xattr *attrs;
    size_t count;
    size_t capacity;
};

void skorva_ext_deinit(skorva_ext *ext);
// Drop nanoseconds and attributes, keeping the memory for the next entry.
void skorva_ext_clear(skorva_ext *ext);
// True when `ext` holds nothing an entry needs an extension node for.
bool skorva_ext_empty(const skorva_ext *ext);
// Add a copy of the attribute `name` (1 to 255 bytes, NUL-terminated) with
// `len` bytes of value. 0; 2 for a name out of range; -1 no memory.
int skorva_ext_add_xattr(skorva_ext *ext, const char *name, const void *value, size_t len);
// The attribute named `name`, or null.
const skorva_xattr *skorva_ext_find(const skorva_ext *ext, const char *name);
// Put the attributes in bytewise order of their names (the order a writer
// stores them in).
void skorva_ext_sort(skorva_ext *ext);

// True when `node` is an extension node by its name (the reserved kind, a
// name that starts with NUL and "meta"), whatever its version and fields.
bool skorva_is_ext_node(const skorva_node *node);

// Writing ------------------------------------------------------------------------

// An owner or group name to bind in the archive: tag skorva_ext_owner or
// skorva_ext_group, the id, and `len` bytes of name (1 to 255, no NUL, no
// '/').
struct skorva_ext_binding {
    skorva_ext_tag tag;
    uint32_t id;
    const char *name;
    size_t len;
};

// Called with each extension record in turn: `len` bytes, at most 65,535
// (the longest name), valid during the call. 0 to go on; anything else stops
// the encoding and is returned by it.
typedef int (*skorva_ext_emit)(void *context, const uint8_t *record, size_t len);

// Encode the extension records that stand before one entry: the bindings,
// then the nanoseconds (when not 0), then the attributes in the order held,
// packed greedily into as few records as they fit; a value that does not fit
// the record it starts in goes on in continued fields. Nothing is emitted
// when there is nothing to store. 0; 2 for a binding or attribute out of
// range (nothing emitted); -1 no memory; or what `emit` returned.
int skorva_ext_encode(const skorva_ext *ext, const skorva_ext_binding *bindings, size_t nbindings,
                      skorva_ext_emit emit, void *context);

// The extension node that carries `record` (`len` bytes, kept by reference).
void skorva_ext_node(const uint8_t *record, size_t len, skorva_node *node);

// Reading ------------------------------------------------------------------------

// What a reader knows of extension nodes: the bindings met so far, and the
// fields gathered for the next entry. Create one per archive read.
struct skorva_ext_reader;

enum skorva_ext_result : int {
    skorva_ext_ok = 0,
    skorva_ext_noted = 1,   // taken; an unknown field was skipped (the first of the run)
    skorva_ext_damaged = 2, // a damaged record or a misplaced node: *why says which
    skorva_ext_refused = 3, // the entry carries fields of a later format and is refused
    skorva_ext_no_memory = -1,
};

// Null without memory. Release with skorva_ext_reader_free (null ignored).
skorva_ext_reader *skorva_ext_reader_new(void);
void skorva_ext_reader_free(skorva_ext_reader *reader);

// Take the extension node `node` (skorva_is_ext_node). A damaged node changes
// nothing: its bindings do not hold, its fields go to no entry. Results: ok;
// noted; damaged (out-of-range values, a field longer than the record, a
// continued field after no attribute, an attribute or the nanoseconds given
// twice for one entry, a second binding of one id, values longer than
// skorva_ext_values_max); no memory. A version other than 1 and a tag of
// 0x80 or above are taken as ok, and refuse the next entry.
skorva_ext_result skorva_ext_reader_feed(skorva_ext_reader *reader, const skorva_node *node,
                                         const char **why);
// An entry's node follows: move the fields gathered for it into `ext`
// (cleared first). Results: ok; refused (see feed: `ext` empty); damaged
// when attribute or time fields stand before a hardlink node.
skorva_ext_result skorva_ext_reader_take(skorva_ext_reader *reader, const skorva_node *node,
                                         skorva_ext *ext, const char **why);
// The archive ends (the seal, the end node or the end of the stream): ok, or
// damaged when extension nodes stand before it (nothing is left pending).
skorva_ext_result skorva_ext_reader_end(skorva_ext_reader *reader, const char **why);
// The name bound to a uid or gid so far (not terminated), its length in
// *len; null when there is none.
const char *skorva_ext_reader_owner(const skorva_ext_reader *reader, uint32_t uid, size_t *len);
const char *skorva_ext_reader_group(const skorva_ext_reader *reader, uint32_t gid, size_t *len);

#endif
