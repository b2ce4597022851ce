/*
 * Translates between numeric owner or group ids and names through the system's user and group
 * databases, and works out which id-to-name bindings go out with an entry. Lookups pass through
 * tables that remember each answer, misses included, so that repeated ids and names do not query
 * the system again. The binder on top remembers the name each id was bound to and hands
 * skorva_ext_encode only the new bindings. Nothing here locks, so threads must not share one of
 * these objects without their own locking.
 */
#include "owner_names.h"

#include <cstring>
#include <unordered_set>

#include "extension.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// The bool in each pair says whether an entry was found; misses are stored as well. The maps fill
// independently: a lookup by id adds nothing to by_name.
struct table {
    std::unordered_map<uint32_t, std::pair<bool, std::string>> by_id;
    std::unordered_map<std::string, std::pair<bool, uint32_t>> by_name;
};

// getpwuid_r and its kin, with a buffer grown until the entry fits.
template <typename Entry, typename Call> bool lookup(Call call, Entry *entry) {
    // The entry's string fields point into this buffer, which is gone on return, so callers may
    // use only the numeric fields, as uid_of and gid_of do.
    std::vector<char> buf(1024);
    for (;;) {
        Entry *found = nullptr;
        const int rc = call(entry, buf.data(), buf.size(), &found);
        // ERANGE means the buffer was too small. It grows from 1024 to 4096 and so on up to
        // 1048576 bytes; ERANGE at that size counts as not found.
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 4);
            continue;
        }
        // An absent entry can come back as rc 0 with a null result, so both are tested.
        return rc == 0 && found != nullptr;
    }
}

// Runs the same growing loop as lookup, but inline, because the name has to be copied while the
// buffer is alive. An entry with an empty name counts as having none.
std::pair<bool, std::string> user_of(uint32_t uid) {
    passwd pw;
    std::pair<bool, std::string> r{false, {}};
    // The strings live in the call's buffer: copied before it goes.
    std::vector<char> buf(1024);
    for (;;) {
        passwd *found = nullptr;
        const int rc = getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 4);
            continue;
        }
        if (rc == 0 && found != nullptr && pw.pw_name[0] != '\0')
            r = {true, pw.pw_name};
        return r;
    }
}

std::pair<bool, std::string> group_of(uint32_t gid) {
    group gr;
    std::pair<bool, std::string> r{false, {}};
    std::vector<char> buf(1024);
    for (;;) {
        group *found = nullptr;
        const int rc = getgrgid_r(gid, &gr, buf.data(), buf.size(), &found);
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 4);
            continue;
        }
        if (rc == 0 && found != nullptr && gr.gr_name[0] != '\0')
            r = {true, gr.gr_name};
        return r;
    }
}

std::pair<bool, uint32_t> uid_of(const std::string &name) {
    passwd pw;
    const bool ok = lookup<passwd>([&](passwd *e, char *b, size_t n,
                                       passwd **f) { return getpwnam_r(name.c_str(), e, b, n, f); },
                                   &pw);
    // The 0 given on a miss is also a real uid, so the flag must be tested before the id is used.
    return {ok, ok ? (uint32_t)pw.pw_uid : 0};
}

std::pair<bool, uint32_t> gid_of(const std::string &name) {
    group gr;
    const bool ok = lookup<group>([&](group *e, char *b, size_t n,
                                      group **f) { return getgrnam_r(name.c_str(), e, b, n, f); },
                                  &gr);
    return {ok, ok ? (uint32_t)gr.gr_gid : 0};
}

// Returns a pointer into the cached string. unordered_map keeps its elements in place when it
// rehashes and nothing here erases them, so the pointer holds until the tables are freed. On null,
// `*len` is left untouched.
const char *name_of(table &t, uint32_t id, size_t *len,
                    std::pair<bool, std::string> (*find)(uint32_t)) {
    try {
        auto it = t.by_id.find(id);
        if (it == t.by_id.end())
            it = t.by_id.emplace(id, find(id)).first;
        if (!it->second.first)
            return nullptr;
        *len = it->second.second.size();
        return it->second.second.data();
    } catch (const std::bad_alloc &) {
        // Reads as "no name" to the caller, but nothing was cached, so a later call asks again.
        return nullptr;
    }
}

bool id_of(table &t, const char *name, size_t len, uint32_t *id,
           std::pair<bool, uint32_t> (*find)(const std::string &)) {
    try {
        std::string key(name, len);
        // The system calls take a C string and would stop at an embedded NUL, finding the id of a
        // shorter name.
        if (key.find('\0') != std::string::npos)
            return false;
        auto it = t.by_name.find(key);
        if (it == t.by_name.end())
            it = t.by_name.emplace(key, find(key)).first;
        *id = it->second.second;
        return it->second.first;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

} // namespace

namespace {

// Behind the opaque skorva_owner_names.
struct tables {
    table users;
    table groups;
};

tables &of(skorva_owner_names *names) {
    return *reinterpret_cast<tables *>(names);
}

} // namespace

skorva_owner_names *skorva_owner_names_new(void) {
    return reinterpret_cast<skorva_owner_names *>(new (std::nothrow) tables);
}

void skorva_owner_names_free(skorva_owner_names *names) {
    delete reinterpret_cast<tables *>(names);
}

const char *skorva_owner_name(skorva_owner_names *names, uint32_t uid, size_t *len) {
    return name_of(of(names).users, uid, len, user_of);
}

const char *skorva_group_name(skorva_owner_names *names, uint32_t gid, size_t *len) {
    return name_of(of(names).groups, gid, len, group_of);
}

bool skorva_owner_id(skorva_owner_names *names, const char *name, size_t len, uint32_t *id) {
    return id_of(of(names).users, name, len, id, uid_of);
}

bool skorva_group_id(skorva_owner_names *names, const char *name, size_t len, uint32_t *id) {
    return id_of(of(names).groups, name, len, id, gid_of);
}

namespace {

// The name each id was bound to, "" for one looked up that had none (which
// a name given later may still bind).
using bound_names = std::unordered_map<uint32_t, std::string>;

struct binder_state {
    skorva_owner_names *names = nullptr; // null: numbers only
    bound_names uids, gids;
    ~binder_state() { skorva_owner_names_free(names); }
};

// A name that a binding can carry.
bool bindable(const char *name, size_t len) {
    // The null test comes first because name_of returns null for an id without a name.
    return name != nullptr && len >= 1 && len <= 255 && memchr(name, '/', len) == nullptr;
}

} // namespace

skorva_ext_binder *skorva_ext_binder_new(bool names) {
    auto *b = new (std::nothrow) binder_state;
    // If the tables cannot be made, `names` is null and the destructor run by delete has nothing
    // to release.
    if (b != nullptr && names && (b->names = skorva_owner_names_new()) == nullptr) {
        delete b;
        return nullptr;
    }
    return reinterpret_cast<skorva_ext_binder *>(b);
}

void skorva_ext_binder_free(skorva_ext_binder *binder) {
    delete reinterpret_cast<binder_state *>(binder);
}

int skorva_ext_binder_encode(skorva_ext_binder *binder, const skorva_ext *ext,
                             const skorva_node *node, skorva_ext_emit emit, void *context) {
    auto &b = *reinterpret_cast<binder_state *>(binder);
    // A hard link emits nothing and leaves the binder's maps as they were.
    if (node->filetype.tag == hardlink)
        return 0;
    skorva_ext_binding bindings[2];
    size_t n = 0;
    try {
        size_t len = 0;
        // An id already in the map was either bound earlier or found nameless, so it is not looked
        // up again.
        if (b.names != nullptr && b.uids.count(node->uid.val) == 0) {
            const char *name = skorva_owner_name(b.names, node->uid.val, &len);
            const bool bound = bindable(name, len);
            if (bound)
                bindings[n++] = {skorva_ext_owner, node->uid.val, name, len};
            b.uids.emplace(node->uid.val, bound ? std::string(name, len) : std::string());
        }
        if (b.names != nullptr && b.gids.count(node->gid.val) == 0) {
            const char *name = skorva_group_name(b.names, node->gid.val, &len);
            const bool bound = bindable(name, len);
            if (bound)
                bindings[n++] = {skorva_ext_group, node->gid.val, name, len};
            // The map keeps its own copy, while the binding points into the cache of `b.names`,
            // which outlives the encode call below.
            b.gids.emplace(node->gid.val, bound ? std::string(name, len) : std::string());
        }
    } catch (const std::bad_alloc &) {
        return -1;
    }
    return skorva_ext_encode(ext, bindings, n, emit, context);
}

namespace {

// Whether `name` (null: none) may stand for `id`: unbound, or bound to that
// very name. A binding is added to `out` when it is new.
bool may_bind(bound_names &bound, skorva_ext_tag tag, uint32_t id, const char *name, size_t len,
              skorva_ext_binding *out, size_t &n) {
    // No name given: nothing is bound, and the id is not marked as seen.
    if (name == nullptr)
        return true;
    const auto it = bound.find(id);
    // If uid 1000 is bound to `build`, `build` passes without a new binding and `backup` is
    // refused. An empty string marks an id found nameless, which may still be bound.
    if (it != bound.end() && !it->second.empty())
        return it->second.size() == len && memcmp(it->second.data(), name, len) == 0;
    out[n++] = {tag, id, name, len};
    return true;
}

} // namespace

int skorva_ext_binder_encode_given(skorva_ext_binder *binder, const skorva_ext *ext,
                                   const skorva_node *node, const char *owner, size_t owner_len,
                                   const char *group, size_t group_len, skorva_ext_emit emit,
                                   void *context) {
    // Takes the names from the caller and never consults the tables. Returns 2 for a name no
    // binding can carry and 3 for an id already bound to another name.
    auto &b = *reinterpret_cast<binder_state *>(binder);
    if (node->filetype.tag == hardlink)
        return 0;
    if ((owner != nullptr && !bindable(owner, owner_len)) ||
        (group != nullptr && !bindable(group, group_len)))
        return 2;
    skorva_ext_binding bindings[2];
    size_t n = 0;
    // `n` is shared by both calls, so a group binding takes slot 0 when the owner needs none. A
    // refusal leaves the binder unchanged, since only the local array was filled.
    if (!may_bind(b.uids, skorva_ext_owner, node->uid.val, owner, owner_len, bindings, n) ||
        !may_bind(b.gids, skorva_ext_group, node->gid.val, group, group_len, bindings, n))
        return 3;
    const int rc = skorva_ext_encode(ext, bindings, n, emit, context);
    if (rc != 0)
        return rc;
    try {
        // Bound once written: the next entry of these ids needs no binding.
        for (size_t i = 0; i < n; i++)
            (bindings[i].tag == skorva_ext_owner ? b.uids : b.gids)[bindings[i].id] =
                std::string(bindings[i].name, bindings[i].len);
    } catch (const std::bad_alloc &) {
        return -1;
    }
    return 0;
}
