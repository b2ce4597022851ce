// The local user and group databases, looked up once per id or name: what a
// writer binds an archive's ids to, and what a reader maps bound names back
// to on this machine.
#ifndef SKORVA_OWNER_NAMES_H
#define SKORVA_OWNER_NAMES_H

#include <cstddef>
#include <cstdint>

struct skorva_owner_names;

// Null without memory. One thread at a time per table.
skorva_owner_names *skorva_owner_names_new(void);
void skorva_owner_names_free(skorva_owner_names *names);

// The local name of a uid or gid (not terminated, valid while the table
// is), its length in *len; null when the database names none.
const char *skorva_owner_name(skorva_owner_names *names, uint32_t uid, size_t *len);
const char *skorva_group_name(skorva_owner_names *names, uint32_t gid, size_t *len);
// The local id of the user or group named by `len` bytes of `name`: true
// with *id set, false when there is none.
bool skorva_owner_id(skorva_owner_names *names, const char *name, size_t len, uint32_t *id);
bool skorva_group_id(skorva_owner_names *names, const char *name, size_t len, uint32_t *id);

// Writing an archive: which ids it has bound to names so far.
struct skorva_ext_binder;
struct skorva_ext;
struct skorva_node;
typedef int (*skorva_ext_emit)(void *context, const uint8_t *record, size_t len);

// Null without memory. `names`: bind each id the local databases name (false:
// numbers only, nothing is bound). One thread at a time.
skorva_ext_binder *skorva_ext_binder_new(bool names);
void skorva_ext_binder_free(skorva_ext_binder *binder);
// Emit the extension records that stand before `node` (its name set): those
// of `ext` (null: none), and the bindings of its uid and gid when they were
// not bound before and have names (bound, at most, once each). Nothing for a
// hardlink node, whose object's metadata travel with its first name. As
// skorva_ext_encode: 0, 2, -1 or what `emit` returned.
int skorva_ext_binder_encode(skorva_ext_binder *binder, const skorva_ext *ext,
                             const skorva_node *node, skorva_ext_emit emit, void *context);
// As skorva_ext_binder_encode for an entry that stands for no local object:
// no database is asked; `owner` and `group` (`len` bytes each; null: none)
// are bound to the node's uid and gid unless bound to them already. 2 for a
// name a binding cannot carry, 3 when an id is bound to another name already
// (nothing emitted either way); else as skorva_ext_encode.
int skorva_ext_binder_encode_given(skorva_ext_binder *binder, const skorva_ext *ext,
                                   const skorva_node *node, const char *owner, size_t owner_len,
                                   const char *group, size_t group_len, skorva_ext_emit emit,
                                   void *context);

#endif
