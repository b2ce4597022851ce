// Extension records: encoding an entry's extension data into records, and
// the reading rules. A node is checked whole before anything of it is kept,
// so a damaged node leaves the reader as it was.
#include "extension.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "format.h"

// The last byte is the version. skorva_is_ext_node compares only the bytes before it, so a node of
// another version still reaches feed, which refuses its entry.
static constexpr uint8_t ext_prefix[skorva_ext_prefix_size] = {0x00, 'm', 'e', 't', 'a', 0x01};
static constexpr size_t record_max = name_max;  // the longest name a node holds
static constexpr size_t field_head = 3;         // tag and u16 length
static constexpr size_t binding_name_max = 255; // as an attribute's name

// The data of one entry -------------------------------------------------------

void skorva_ext_clear(skorva_ext *ext) {
    // Only the names and values are freed: the array and its capacity stay for the next attributes
    // added.
    for (size_t i = 0; i < ext->count; i++) {
        free(ext->attrs[i].name);
        free(ext->attrs[i].value);
    }
    ext->count = 0;
    ext->nsec = 0;
}

// The zeroed struct may be filled again: adding to it starts from a null array.
void skorva_ext_deinit(skorva_ext *ext) {
    skorva_ext_clear(ext);
    free(ext->attrs);
    *ext = skorva_ext{};
}

bool skorva_ext_empty(const skorva_ext *ext) {
    return ext->nsec == 0 && ext->count == 0;
}

// Copies name and value, so the caller keeps its own. 0; 2 for a name empty or over 255 bytes,
// whose length would not fit the record's one byte; -1 without memory, the attributes then as they
// were. A name already present is not looked for.
int skorva_ext_add_xattr(skorva_ext *ext, const char *name, const void *value, size_t len) {
    const size_t name_len = strlen(name);
    if (name_len == 0 || name_len > 255)
        return 2;
    if (ext->count == ext->capacity) {
        const size_t capacity = ext->capacity == 0 ? 8 : ext->capacity * 2;
        auto *grown =
            static_cast<skorva_xattr *>(realloc(ext->attrs, capacity * sizeof(skorva_xattr)));
        // After a failed realloc the old array is still valid and owned by `ext`, hence the
        // separate pointer.
        if (grown == nullptr)
            return -1;
        ext->attrs = grown;
        ext->capacity = capacity;
    }
    // An empty value keeps a null pointer, so no malloc(0), which may itself give null, can pass
    // for a failure.
    skorva_xattr x{static_cast<char *>(malloc(name_len + 1)), nullptr, len};
    if (len > 0)
        x.value = static_cast<uint8_t *>(malloc(len));
    if (x.name == nullptr || (len > 0 && x.value == nullptr)) {
        free(x.name);
        free(x.value);
        return -1;
    }
    memcpy(x.name, name, name_len + 1);
    if (len > 0)
        memcpy(x.value, value, len);
    // Counted only now that both copies exist; every earlier return leaves the count alone.
    ext->attrs[ext->count++] = x;
    return 0;
}

// The pointer goes into the array: adding, sorting or clearing makes it stale.
const skorva_xattr *skorva_ext_find(const skorva_ext *ext, const char *name) {
    for (size_t i = 0; i < ext->count; i++)
        if (strcmp(ext->attrs[i].name, name) == 0)
            return &ext->attrs[i];
    return nullptr;
}

static int by_name(const void *a, const void *b) {
    return strcmp(static_cast<const skorva_xattr *>(a)->name,
                  static_cast<const skorva_xattr *>(b)->name);
}

// Order is by strcmp on the names. With fewer than two attributes qsort is skipped, which also
// keeps a null array from it.
void skorva_ext_sort(skorva_ext *ext) {
    if (ext->count > 1)
        qsort(ext->attrs, ext->count, sizeof *ext->attrs, by_name);
}

bool skorva_is_ext_node(const skorva_node *node) {
    // The length is tested first so that memcmp stays within the name.
    return node->filetype.tag == reserved && node->name.len.val >= skorva_ext_prefix_size - 1 &&
           memcmp(node->name.name, ext_prefix, skorva_ext_prefix_size - 1) == 0;
}

// The node borrows `record`, which must outlive it, and the const is cast away only to fit the
// field's type. Owner, group and time stay zero because feed calls a node with anything else there
// damaged.
void skorva_ext_node(const uint8_t *record, size_t len, skorva_node *node) {
    *node = skorva_node{};
    node->name.len.val = (uint16_t)len;
    node->name.name = reinterpret_cast<char *>(const_cast<uint8_t *>(record));
    node->mode.val = skorva_mode_partial; // the word 0x00E0, as the seal's
    node->filetype.tag = reserved;
}

// Writing ------------------------------------------------------------------------

namespace {

// Records being filled: fields are appended, a record is emitted when the
// next field does not fit it.
struct record_packer {
    std::vector<uint8_t> &record;
    skorva_ext_emit emit;
    void *context;

    // A record of the prefix alone is not emitted, so an entry without metadata costs no node. The
    // record is cut back to its prefix even when `emit` fails, and a nonzero result of `emit` goes
    // up to stop the encoding.
    int flush() {
        if (record.size() <= skorva_ext_prefix_size)
            return 0;
        const int rc = emit(context, record.data(), record.size());
        record.resize(skorva_ext_prefix_size);
        return rc;
    }
    // Relies on the record never exceeding record_max, or the unsigned subtraction would wrap.
    size_t room() const { return record_max - record.size(); }
    // Make room for `need` bytes, emitting the record when it lacks them.
    int reserve(size_t need) { return room() >= need ? 0 : flush(); }
    // The length goes out in the machine's own byte order, as feed loads it. It must fit 16 bits.
    void put_head(uint8_t tag, size_t len) {
        const uint16_t l = (uint16_t)len;
        record.push_back(tag);
        const auto *p = reinterpret_cast<const uint8_t *>(&l);
        record.insert(record.end(), p, p + 2);
    }
    void put(const void *data, size_t len) {
        const auto *p = static_cast<const uint8_t *>(data);
        record.insert(record.end(), p, p + len);
    }
};

// The same limits as take_binding sets, so that a name accepted here is not refused on reading.
// The name is counted, not terminated.
bool binding_sound(const skorva_ext_binding &b) {
    return (b.tag == skorva_ext_owner || b.tag == skorva_ext_group) && b.len >= 1 &&
           b.len <= binding_name_max && memchr(b.name, '\0', b.len) == nullptr &&
           memchr(b.name, '/', b.len) == nullptr;
}

// Writes one attribute, cutting its value over as many records as it takes. The name is kept in
// one piece, and the continued fields follow with nothing between them, since the reader closes an
// attribute at any other field.
int encode_attr(record_packer &out, const skorva_xattr &x) {
    const size_t k = strlen(x.name);
    // The field's head, the name, and a first value byte when there is one.
    const size_t first = field_head + 1 + k + (x.len > 0 ? 1 : 0);
    if (int rc = out.reserve(first); rc != 0)
        return rc;
    // With 100 bytes of room, a 10-byte name and a 500-byte value, the head and name take 14, so
    // 86 value bytes go here and fill the record; the other 414 follow as continued fields. The
    // reserve above keeps the subtraction from wrapping.
    size_t part = std::min(x.len, out.room() - (field_head + 1 + k));
    out.put_head(skorva_ext_xattr, 1 + k + part);
    const uint8_t kb = (uint8_t)k;
    out.put(&kb, 1);
    out.put(x.name, k);
    out.put(x.value, part);
    // The step adds the `part` set inside the body, the bytes just written. Reserving one byte
    // beyond the head makes that at least 1, so the loop ends.
    for (size_t at = part; at < x.len; at += part) {
        if (int rc = out.reserve(field_head + 1); rc != 0)
            return rc;
        part = std::min(x.len - at, out.room() - field_head);
        out.put_head(skorva_ext_more, part);
        out.put(x.value + at, part);
    }
    return 0;
}

// A null `ext` writes the bindings alone. Any nonzero result ends the work at once, though records
// emitted before it stay emitted.
int encode(const skorva_ext *ext, const skorva_ext_binding *bindings, size_t nbindings,
           record_packer &out) {
    for (size_t i = 0; i < nbindings; i++) {
        const skorva_ext_binding &b = bindings[i];
        if (int rc = out.reserve(field_head + 4 + b.len); rc != 0)
            return rc;
        out.put_head(b.tag, 4 + b.len);
        out.put(&b.id, 4);
        out.put(b.name, b.len);
    }
    // Zero is left out: a reader that finds no such field gives 0 as well.
    if (ext != nullptr && ext->nsec != 0) {
        if (int rc = out.reserve(field_head + 4); rc != 0)
            return rc;
        out.put_head(skorva_ext_nsec, 4);
        out.put(&ext->nsec, 4);
    }
    for (size_t i = 0; ext != nullptr && i < ext->count; i++)
        if (int rc = encode_attr(out, ext->attrs[i]); rc != 0)
            return rc;
    return out.flush();
}

} // namespace

// Everything is checked before the first record is emitted, so data refused with 2 leaves nothing
// written. The bytes passed to `emit` are valid only during that call, and `emit` must not encode
// on the same thread, which would overwrite them.
int skorva_ext_encode(const skorva_ext *ext, const skorva_ext_binding *bindings, size_t nbindings,
                      skorva_ext_emit emit, void *context) {
    for (size_t i = 0; i < nbindings; i++)
        if (!binding_sound(bindings[i]))
            return 2;
    for (size_t i = 0; ext != nullptr && i < ext->count; i++) {
        const size_t k = strlen(ext->attrs[i].name);
        if (k == 0 || k > 255)
            return 2;
    }
    if (ext != nullptr && ext->nsec >= skorva_ext_nsec_limit)
        return 2;
    try {
        // Kept by each thread from one entry to the next: no allocation an entry.
        static thread_local std::vector<uint8_t> record;
        // Drops what an earlier call left, while the vector keeps its capacity.
        record.assign(ext_prefix, ext_prefix + skorva_ext_prefix_size);
        record_packer out{record, emit, context};
        return encode(ext, bindings, nbindings, out);
    } catch (const std::bad_alloc &) {
        return -1;
    }
}

// Reading ------------------------------------------------------------------------

struct pending_attr {
    std::string name;
    std::vector<uint8_t> value;
};

namespace {

// Behind the opaque skorva_ext_reader.
struct reader_state {
    // Names hold for the reader's whole life: reset leaves both maps alone, so a binding read
    // before one entry serves all later ones.
    std::unordered_map<uint32_t, std::string> owners;
    std::unordered_map<uint32_t, std::string> groups;
    // Gathered for the next entry since the last one.
    bool pending = false; // an extension node stands before the next entry
    bool refuse = false;  // a field or version of a later format
    bool has_nsec = false;
    uint32_t nsec = 0;
    std::vector<pending_attr> attrs;
    // Counted over all nodes before one entry and held to skorva_ext_values_max.
    size_t values = 0;  // bytes of all values gathered
    bool open = false;  // the last field was an attribute's: a continued field may follow
    // Also left alone by reset, so a reader reports unknown fields once.
    bool noted = false; // an unknown field was skipped in this run
};

} // namespace

static reader_state &state(skorva_ext_reader *reader) {
    return *reinterpret_cast<reader_state *>(reader);
}
static const reader_state &state(const skorva_ext_reader *reader) {
    return *reinterpret_cast<const reader_state *>(reader);
}

// Null when there is no memory.
skorva_ext_reader *skorva_ext_reader_new(void) {
    return reinterpret_cast<skorva_ext_reader *>(new (std::nothrow) reader_state);
}

void skorva_ext_reader_free(skorva_ext_reader *reader) {
    delete reinterpret_cast<reader_state *>(reader);
}

namespace {

// A view into the node's name; whatever is kept of it must be copied.
struct field {
    uint8_t tag;
    const uint8_t *value;
    size_t len;
};

// The fields of one node, checked against what the reader holds, and applied
// only once the whole node is found sound.
struct node_fields {
    std::vector<std::pair<skorva_ext_tag, std::pair<uint32_t, std::string>>> bindings;
    std::vector<pending_attr> attrs; // new attributes of this node
    std::vector<uint8_t> more_first; // continued bytes for the attribute open before the node
    bool has_nsec = false;
    uint32_t nsec = 0;
    bool refuse = false;
    bool unknown = false;
    bool open = false;
    size_t values = 0;
};

// Copied bytewise because a field may start at any address, aligned or not.
uint32_t load_u32(const uint8_t *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

bool attr_named(const std::vector<pending_attr> &list, const std::string &name) {
    return std::any_of(list.begin(), list.end(),
                       [&](const pending_attr &a) { return a.name == name; });
}

// The value is a 4-byte id and then the name, so 9 bytes carry a name of 5. Returns null when the
// field is sound, else the reason.
const char *take_binding(const reader_state &r, node_fields &f, const field &fl) {
    if (fl.len < 5 || fl.len > 4 + binding_name_max)
        return "an owner or group name out of range";
    const auto *name = reinterpret_cast<const char *>(fl.value + 4);
    const size_t len = fl.len - 4;
    if (memchr(name, '\0', len) != nullptr || memchr(name, '/', len) != nullptr)
        return "an owner or group name out of range";
    const auto tag = (skorva_ext_tag)fl.tag;
    const uint32_t id = load_u32(fl.value);
    const auto &bound = tag == skorva_ext_owner ? r.owners : r.groups;
    // Both the names held by the reader and those earlier in this node count. Repeating the very
    // same name is refused too.
    bool twice = bound.count(id) != 0;
    for (const auto &b : f.bindings)
        twice = twice || (b.first == tag && b.second.first == id);
    if (twice)
        return "a second name for one owner or group";
    f.bindings.push_back({tag, {id, std::string(name, len)}});
    return nullptr;
}

const char *take_attr(const reader_state &r, node_fields &f, const field &fl) {
    // The order matters: the first byte is read only once the field is known to have one.
    if (fl.len < 2 || fl.value[0] == 0 || (size_t)fl.value[0] + 1 > fl.len)
        return "an extended attribute out of range";
    std::string name(reinterpret_cast<const char *>(fl.value + 1), fl.value[0]);
    if (name.find('\0') != std::string::npos)
        return "an extended attribute out of range";
    if (attr_named(r.attrs, name) || attr_named(f.attrs, name))
        return "an extended attribute given twice";
    // A field of 12 bytes whose first byte is 4 holds the name in bytes 1 to 4 and a value of 12 -
    // 1 - 4 = 7 bytes.
    const size_t len = fl.len - 1 - fl.value[0];
    f.values += len;
    f.attrs.push_back({std::move(name), {fl.value + 1 + fl.value[0], fl.value + fl.len}});
    f.open = true;
    return nullptr;
}

const char *take_more(const reader_state &r, node_fields &f, const field &fl) {
    if (!f.open)
        return "a continued value after no attribute";
    f.values += fl.len;
    // With no new attribute in this node, the open one belongs to the reader. Its bytes wait in
    // `more_first`, since the reader must not change before the whole node is sound.
    if (!f.attrs.empty())
        f.attrs.back().value.insert(f.attrs.back().value.end(), fl.value, fl.value + fl.len);
    else
        f.more_first.insert(f.more_first.end(), fl.value, fl.value + fl.len);
    (void)r;
    return nullptr;
}

const char *take_field(const reader_state &r, node_fields &f, const field &fl) {
    const bool continues = fl.tag == skorva_ext_more;
    const char *why = nullptr;
    switch (fl.tag) {
    case skorva_ext_nsec:
        if (fl.len != 4 || load_u32(fl.value) >= skorva_ext_nsec_limit)
            return "nanoseconds out of range";
        if (f.has_nsec || r.has_nsec)
            return "nanoseconds given twice";
        f.has_nsec = true;
        f.nsec = load_u32(fl.value);
        break;
    case skorva_ext_xattr:
        why = take_attr(r, f, fl);
        break;
    case skorva_ext_more:
        why = take_more(r, f, fl);
        break;
    case skorva_ext_owner:
    case skorva_ext_group:
        why = take_binding(r, f, fl);
        break;
    default:
        // A tag from skorva_ext_critical up makes the entry refused; one below it is skipped and
        // only noted.
        if (fl.tag >= skorva_ext_critical)
            f.refuse = true;
        else
            f.unknown = true;
    }
    // Any other field, even an unknown one, closes the attribute, so a continued value after it is
    // an error.
    if (fl.tag != skorva_ext_xattr && !continues)
        f.open = false;
    if (why == nullptr && r.values + f.values > skorva_ext_values_max)
        why = "extended attributes longer than a reader takes";
    return why;
}

// Moves a sound node's fields into the reader. `f` is spent afterwards.
void apply(reader_state &r, node_fields &f) {
    for (auto &b : f.bindings)
        (b.first == skorva_ext_owner ? r.owners : r.groups)[b.second.first] =
            std::move(b.second.second);
    // Must come before the new attributes are added: until then the last one in the reader is the
    // one being continued.
    if (!f.more_first.empty())
        r.attrs.back().value.insert(r.attrs.back().value.end(), f.more_first.begin(),
                                    f.more_first.end());
    for (auto &a : f.attrs)
        r.attrs.push_back(std::move(a));
    if (f.has_nsec) {
        r.has_nsec = true;
        r.nsec = f.nsec;
    }
    r.values += f.values;
    r.refuse = r.refuse || f.refuse;
    // Carried over so that the next node may go on with the same value.
    r.open = f.open;
    r.pending = true;
}

// Expects a node that skorva_is_ext_node accepted; the prefix itself is not compared again here.
skorva_ext_result feed(reader_state &r, const skorva_node &node, const char **why) {
    const auto *p = reinterpret_cast<const uint8_t *>(node.name.name);
    const size_t len = node.name.len.val;
    if (node.uid.val != 0 || node.gid.val != 0 || node.mtime.val != 0 ||
        node.mode.val != skorva_mode_partial) {
        *why = "a damaged extension node";
        return skorva_ext_damaged;
    }
    if (len < skorva_ext_prefix_size || p[skorva_ext_prefix_size - 1] != 0x01) {
        // Another version: nothing of it can be read, and the entry is refused.
        r.pending = true;
        // The call still succeeds: the refusal is told by skorva_ext_reader_take, for the entry
        // that follows.
        r.refuse = true;
        r.open = false;
        return skorva_ext_ok;
    }
    node_fields f;
    f.open = r.open;
    for (size_t at = skorva_ext_prefix_size; at < len;) {
        if (len - at < field_head) {
            *why = "a damaged extension node";
            return skorva_ext_damaged;
        }
        uint16_t flen;
        memcpy(&flen, p + at + 1, 2);
        // Safe from wrapping because the head was found to fit above. At 6 in a node of 20 bytes,
        // 20 - 6 - 3 = 11 value bytes are the most allowed.
        if (len - at - field_head < flen) {
            *why = "a damaged extension node";
            return skorva_ext_damaged;
        }
        const field fl{p[at], p + at + field_head, flen};
        if (const char *bad = take_field(r, f, fl); bad != nullptr) {
            *why = bad;
            return skorva_ext_damaged;
        }
        at += field_head + flen;
    }
    // Worked out before `noted` is updated, or the first unknown field would go unreported.
    const bool first_unknown = f.unknown && !r.noted;
    r.noted = r.noted || f.unknown;
    apply(r, f);
    return first_unknown ? skorva_ext_noted : skorva_ext_ok;
}

void reset(reader_state &r) {
    r.pending = r.refuse = r.has_nsec = r.open = false;
    r.nsec = 0;
    r.attrs.clear();
    r.values = 0;
}

} // namespace

skorva_ext_result skorva_ext_reader_feed(skorva_ext_reader *reader, const skorva_node *node,
                                         const char **why) {
    try {
        return feed(state(reader), *node, why);
    } catch (const std::bad_alloc &) {
        return skorva_ext_no_memory;
    }
}

// To be called for each entry after the extension nodes before it were fed. `ext` is emptied
// first, so an entry without metadata does not keep the last one's.
skorva_ext_result skorva_ext_reader_take(skorva_ext_reader *reader, const skorva_node *node,
                                         skorva_ext *ext, const char **why) {
    reader_state &r = state(reader);
    skorva_ext_clear(ext);
    if (!r.pending)
        return skorva_ext_ok;
    skorva_ext_result result = skorva_ext_ok;
    if (r.refuse) {
        *why = "it carries metadata this reader does not know (an archive of a later writer)";
        result = skorva_ext_refused;
    } else if (node->filetype.tag == hardlink && (r.has_nsec || !r.attrs.empty())) {
        *why = "metadata stored before a further name of an object";
        // Owner and group names alone may stand before a hardlink, as they belong to the archive
        // and not to the entry.
        result = skorva_ext_damaged;
    } else {
        ext->nsec = r.nsec;
        for (const pending_attr &a : r.attrs)
            if (skorva_ext_add_xattr(ext, a.name.c_str(), a.value.data(), a.value.size()) != 0) {
                // The names were checked when read, so adding fails only for want of memory, and
                // no partial set is handed out.
                skorva_ext_clear(ext);
                result = skorva_ext_no_memory;
                break;
            }
    }
    // Done whatever the result, so that nothing gathered for this entry reaches the next.
    reset(r);
    return result;
}

// Extension data describes the entry after it, so data still pending at the end is damage, even
// when it only binds names.
skorva_ext_result skorva_ext_reader_end(skorva_ext_reader *reader, const char **why) {
    reader_state &r = state(reader);
    if (!r.pending)
        return skorva_ext_ok;
    reset(r);
    *why = "an extension node before the end of the archive";
    return skorva_ext_damaged;
}

// The text stays the reader's and is valid until it is freed, since a bound name is not replaced.
// Null for an unbound id, with `len` untouched.
static const char *bound(const std::unordered_map<uint32_t, std::string> &map, uint32_t id,
                         size_t *len) {
    const auto it = map.find(id);
    if (it == map.end())
        return nullptr;
    *len = it->second.size();
    return it->second.data();
}

const char *skorva_ext_reader_owner(const skorva_ext_reader *reader, uint32_t uid, size_t *len) {
    return bound(state(reader).owners, uid, len);
}

const char *skorva_ext_reader_group(const skorva_ext_reader *reader, uint32_t gid, size_t *len) {
    return bound(state(reader).groups, gid, len);
}
