// Extension records: the bytes a writer makes, and the reading rules, as
// tables of small golden records.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "extension.h"

namespace {

using bytes = std::vector<uint8_t>;

// The left operand is taken by value, so a chain that starts with the shared `prefix` extends a
// copy and leaves the constant alone.
bytes operator+(bytes a, const bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// Adds no terminating NUL. A literal passed here is cut at its first NUL, so values that contain
// one are spelled out as bytes{...} instead.
bytes text(const std::string &s) {
    return bytes(s.begin(), s.end());
}
// Low byte first, whatever the machine's own order: 300 gives 2c 01.
bytes u16le(uint16_t v) {
    return {(uint8_t)v, (uint8_t)(v >> 8)};
}
// Low byte first as well: 1000 gives e8 03 00 00.
bytes u32le(uint32_t v) {
    return {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)};
}
// A tag byte, a two-byte length that does not count these three head bytes, then the value:
// field(1, u32le(5)) is 01 04 00 05 00 00 00. A value above 65,535 bytes would wrap the length, so
// longer ones must be split by the caller.
bytes field(uint8_t tag, const bytes &value) {
    return bytes{tag} + u16le((uint16_t)value.size()) + value;
}
// Six bytes that open each record: a NUL, "meta" and the version. The cases that change or leave
// out the version byte spell the start out themselves.
const bytes prefix = {0x00, 'm', 'e', 't', 'a', 0x01};

// Frees the ext even when a failed ASSERT returns from the test early. Do not copy a holder, since
// both destructors would then deinit the same contents.
struct ext_holder {
    skorva_ext ext{};
    ~ext_holder() { skorva_ext_deinit(&ext); }
};

// Gathers each record the encoder emits. With no `rc` the call itself expects success; a test that
// wants a refusal passes `rc` and checks the code, as well as whether any record came out.
std::vector<bytes> encode(const skorva_ext *ext, std::vector<skorva_ext_binding> bindings = {},
                          int *rc = nullptr) {
    std::vector<bytes> records;
    const int r = skorva_ext_encode(
        ext, bindings.data(), bindings.size(),
        [](void *context, const uint8_t *record, size_t len) {
            // The bytes are copied at once, so the result does not depend on the encoder's buffer
            // after the callback returns. The lambda captures nothing, as a C callback requires,
            // and reaches the vector through `context`.
            static_cast<std::vector<bytes> *>(context)->emplace_back(record, record + len);
            return 0;
        },
        &records);
    if (rc != nullptr)
        *rc = r;
    else
        EXPECT_EQ(r, 0);
    return records;
}

// Callers pass a record that outlives the node, and should go on doing so: the library gets only a
// pointer and a length. The node needs no initialising here because skorva_ext_node is what sets
// it up.
skorva_node ext_node(const bytes &record) {
    skorva_node node;
    skorva_ext_node(record.data(), record.size(), &node);
    return node;
}

// A zeroed node that stands for the archive entry following the extension nodes. Its kind matters
// to skorva_ext_reader_take, which treats a hardlink more strictly.
skorva_node entry(skorva_filetype kind = regular) {
    skorva_node node{};
    node.filetype.tag = kind;
    return node;
}

// The order in the record is not that of the tags: owner and group bindings come first, then
// nanoseconds, then the attributes by name. The attributes are added as b, a so that the sorted
// result differs from the order of insertion.
TEST(ExtensionEncode, FieldsInTheirOrderInOneRecord) {
    ext_holder h;
    h.ext.nsec = 123456789;
    ASSERT_EQ(skorva_ext_add_xattr(&h.ext, "user.b", "", 0), 0);
    ASSERT_EQ(skorva_ext_add_xattr(&h.ext, "user.a", "\x00\xff", 2), 0);
    skorva_ext_sort(&h.ext);
    const auto records =
        encode(&h.ext, {{skorva_ext_owner, 1000, "ann", 3}, {skorva_ext_group, 100, "users", 5}});
    ASSERT_EQ(records.size(), 1u);
    // An attribute field holds one byte of name length, the name, and the value up to the field's
    // end. For user.a the length is 9, which leaves 9 - 1 - 6 = 2 bytes of value; for user.b it is
    // 7, an empty value that is still stored.
    const bytes want = prefix + field(0x04, u32le(1000) + text("ann")) +
                       field(0x05, u32le(100) + text("users")) + field(0x01, u32le(123456789)) +
                       field(0x02, bytes{6} + text("user.a") + bytes{0x00, 0xff}) +
                       field(0x02, bytes{6} + text("user.b"));
    EXPECT_EQ(records[0], want);
}

// Having nothing to store is a success with no records, for an empty ext and for a null one alike.
// Zero nanoseconds therefore takes up no field.
TEST(ExtensionEncode, NothingToStoreMakesNoRecord) {
    ext_holder h;
    EXPECT_TRUE(encode(&h.ext).empty());
    EXPECT_TRUE(encode(nullptr).empty());
}

TEST(ExtensionEncode, RefusesWhatNoRecordHolds) {
    ext_holder h;
    const std::string long_name(256, 'u');
    // 256 is one more than the single length byte before an attribute name can express.
    EXPECT_EQ(skorva_ext_add_xattr(&h.ext, long_name.c_str(), "", 0), 2);
    EXPECT_EQ(skorva_ext_add_xattr(&h.ext, "", "", 0), 2);
    // The names fail for being empty, for holding a slash and for holding a NUL, which is seen
    // only because the length is passed. The last row has a good name but a kind that is not a
    // binding.
    const skorva_ext_binding bad[] = {
        {skorva_ext_owner, 1, "", 0},
        {skorva_ext_owner, 1, "a/b", 3},
        {skorva_ext_group, 1, "a\0b", 3},
        {skorva_ext_nsec, 1, "ann", 3},
    };
    // Each binding is tried by itself, so that one refusal cannot hide another that is missing. No
    // record may have been handed out by the time the encoder refuses.
    for (const auto &b : bad) {
        int rc = 0;
        EXPECT_TRUE(encode(&h.ext, {b}, &rc).empty());
        EXPECT_EQ(rc, 2) << b.name;
    }
    // The limit itself is already out of range; the largest value that can be stored is one below
    // it.
    h.ext.nsec = skorva_ext_nsec_limit;
    int rc = 0;
    EXPECT_TRUE(encode(&h.ext, {}, &rc).empty());
    EXPECT_EQ(rc, 2);
}

// A value longer than a record holds goes on in continued fields, and every
// record stays within a name's 65,535 bytes; reading the records back gives
// the value whole.
TEST(ExtensionEncode, LongValuesContinueAcrossRecords) {
    // In a record of 65,535 bytes the prefix takes 6, the field head 3, the name length 1 and
    // "user.big" 8, which leaves 65,517 for the value. The first two lengths, 65,518 and 65,519,
    // exceed that by one and two bytes. 200,000 needs four records, since 65,517 and two
    // continuations of 65,526 hold only 196,569.
    for (size_t len : {65526u - 8u, 65526u - 7u, 65536u, 200000u}) {
        ext_holder h;
        bytes value(len);
        // i * 7 alone would repeat every 256 bytes. The i / 251 term shifts the pattern as it
        // goes, so that pieces lost or joined in the wrong order are far less likely to compare
        // equal.
        for (size_t i = 0; i < len; i++)
            value[i] = (uint8_t)(i * 7 + i / 251);
        ASSERT_EQ(skorva_ext_add_xattr(&h.ext, "user.big", value.data(), len), 0);
        // A short attribute after the long one shows that the continuation ends where it should
        // and does not swallow the next field.
        ASSERT_EQ(skorva_ext_add_xattr(&h.ext, "user.small", "x", 1), 0);
        const auto records = encode(&h.ext);
        // Only a lower bound, so the encoder stays free in how it cuts the value.
        EXPECT_GE(records.size(), len / 65535 + 1);
        skorva_ext_reader *r = skorva_ext_reader_new();
        // Records must be fed in the order they were made: a continued field names no attribute
        // and simply extends the last one, even across nodes.
        for (const bytes &rec : records) {
            EXPECT_LE(rec.size(), 65535u);
            const char *why = nullptr;
            skorva_node node = ext_node(rec);
            EXPECT_EQ(skorva_ext_reader_feed(r, &node, &why), skorva_ext_ok) << why;
        }
        ext_holder back;
        const char *why = nullptr;
        skorva_node e = entry();
        // Take hands over what all the nodes fed so far have gathered, so it is called once, after
        // the last record.
        ASSERT_EQ(skorva_ext_reader_take(r, &e, &back.ext, &why), skorva_ext_ok);
        ASSERT_EQ(back.ext.count, 2u);
        EXPECT_STREQ(back.ext.attrs[0].name, "user.big");
        EXPECT_EQ(bytes(back.ext.attrs[0].value, back.ext.attrs[0].value + back.ext.attrs[0].len),
                  value)
            << len;
        EXPECT_EQ(back.ext.attrs[1].len, 1u);
        skorva_ext_reader_free(r);
    }
}

// Reading --------------------------------------------------------------------

enum class then { entry, hardlink, end };

// One rule for the reader: the records to feed, what comes after them, and the two results
// expected. Both are needed because some faults show while a node is fed and others only once it
// is known what follows.
struct read_case {
    const char *what;
    std::vector<bytes> records; // extension records, in order
    // An entry or a hardlink is given to skorva_ext_reader_take; `end` calls skorva_ext_reader_end
    // instead.
    then next;
    skorva_ext_result feed;    // of the last record (earlier ones: ok)
    skorva_ext_result outcome; // of take or end
};

// Three patterns run through the table. A malformed node is damaged at feed, and the entry after
// it is still taken without error. A critical field or another version feeds without complaint and
// refuses the entry at take. Faults that depend on what follows, such as a time before a hardlink
// or any extension node before the end, appear only in the outcome.
const std::vector<read_case> &read_cases() {
    // Some rows differ in one detail. A continued value may open the next node, but not follow a
    // different field. Tag 0x7f is skipped with a note, whereas 0x80 refuses the entry. Binding a
    // uid twice is damage even with the same name, while a uid and a gid may share a number. The
    // version 2 record ends in a stray 0xff that would be a cut field head, yet feeding it is
    // fine, as its fields are not judged.
    static const std::vector<read_case> cases = {
        {"nanoseconds",
         {prefix + field(1, u32le(999999999))},
         then::entry,
         skorva_ext_ok,
         skorva_ext_ok},
        {"nanoseconds out of range",
         {prefix + field(1, u32le(1000000000))},
         then::entry,
         skorva_ext_damaged,
         skorva_ext_ok},
        {"nanoseconds of three bytes",
         {prefix + field(1, bytes{1, 2, 3})},
         then::entry,
         skorva_ext_damaged,
         skorva_ext_ok},
        {"nanoseconds twice across nodes",
         {prefix + field(1, u32le(1)), prefix + field(1, u32le(2))},
         then::entry,
         skorva_ext_damaged,
         skorva_ext_ok},
        {"a field longer than the record",
         {prefix + bytes{1, 9, 0, 0, 0, 0, 0}},
         then::entry,
         skorva_ext_damaged,
         skorva_ext_ok},
        {"a field head cut",
         {prefix + bytes{1, 4}},
         then::entry,
         skorva_ext_damaged,
         skorva_ext_ok},
        {"an attribute with an empty name",
         {prefix + field(2, bytes{0})},
         then::entry,
         skorva_ext_damaged,
         skorva_ext_ok},
        {"an attribute name past the field",
         {prefix + field(2, bytes{5} + text("user"))},
         then::entry,
         skorva_ext_damaged,
         skorva_ext_ok},
        {"an attribute name with a NUL",
         {prefix + field(2, bytes{3, 'a', 0, 'b'})},
         then::entry,
         skorva_ext_damaged,
         skorva_ext_ok},
        {"an attribute twice",
         {prefix + field(2, bytes{3} + text("u.a")) + field(2, bytes{3} + text("u.a"))},
         then::entry,
         skorva_ext_damaged,
         skorva_ext_ok},
        {"a continued value after no attribute",
         {prefix + field(3, text("x"))},
         then::entry,
         skorva_ext_damaged,
         skorva_ext_ok},
        {"a continued value after nanoseconds",
         {prefix + field(2, bytes{3} + text("u.a")) + field(1, u32le(5)) + field(3, text("x"))},
         then::entry,
         skorva_ext_damaged,
         skorva_ext_ok},
        {"a continued value in the next node",
         {prefix + field(2, bytes{3} + text("u.a")), prefix + field(3, text("x"))},
         then::entry,
         skorva_ext_ok,
         skorva_ext_ok},
        {"a binding",
         {prefix + field(4, u32le(7) + text("ann"))},
         then::entry,
         skorva_ext_ok,
         skorva_ext_ok},
        {"an empty binding",
         {prefix + field(4, u32le(7))},
         then::entry,
         skorva_ext_damaged,
         skorva_ext_ok},
        {"a binding with a slash",
         {prefix + field(5, u32le(7) + text("a/b"))},
         then::entry,
         skorva_ext_damaged,
         skorva_ext_ok},
        {"a second binding of a uid",
         {prefix + field(4, u32le(7) + text("ann")), prefix + field(4, u32le(7) + text("ann"))},
         then::entry,
         skorva_ext_damaged,
         skorva_ext_ok},
        {"one id as owner and as group",
         {prefix + field(4, u32le(7) + text("ann")) + field(5, u32le(7) + text("ann"))},
         then::entry,
         skorva_ext_ok,
         skorva_ext_ok},
        {"an unknown field is skipped",
         {prefix + field(0x7f, text("??")) + field(1, u32le(5))},
         then::entry,
         skorva_ext_noted,
         skorva_ext_ok},
        {"a critical field refuses the entry",
         {prefix + field(0x80, text("??"))},
         then::entry,
         skorva_ext_ok,
         skorva_ext_refused},
        {"another version refuses the entry",
         {bytes{0, 'm', 'e', 't', 'a', 2, 0xff}},
         then::entry,
         skorva_ext_ok,
         skorva_ext_refused},
        {"no version byte refuses the entry",
         {bytes{0, 'm', 'e', 't', 'a'}},
         then::entry,
         skorva_ext_ok,
         skorva_ext_refused},
        {"time before a hardlink",
         {prefix + field(1, u32le(5))},
         then::hardlink,
         skorva_ext_ok,
         skorva_ext_damaged},
        {"an attribute before a hardlink",
         {prefix + field(2, bytes{3} + text("u.a"))},
         then::hardlink,
         skorva_ext_ok,
         skorva_ext_damaged},
        {"a binding before a hardlink",
         {prefix + field(4, u32le(7) + text("ann"))},
         then::hardlink,
         skorva_ext_ok,
         skorva_ext_ok},
        {"an extension node before the end",
         {prefix + field(1, u32le(5))},
         then::end,
         skorva_ext_ok,
         skorva_ext_damaged},
        {"an empty extension node before the end",
         {prefix},
         then::end,
         skorva_ext_ok,
         skorva_ext_damaged},
    };
    return cases;
}

// Each case gets a reader of its own, because bindings and the note for unknown fields last as
// long as the reader does.
TEST(ExtensionRead, Rules) {
    for (const read_case &c : read_cases()) {
        SCOPED_TRACE(c.what);
        skorva_ext_reader *r = skorva_ext_reader_new();
        ASSERT_NE(r, nullptr);
        for (size_t i = 0; i < c.records.size(); i++) {
            skorva_node node = ext_node(c.records[i]);
            EXPECT_TRUE(skorva_is_ext_node(&node));
            const char *why = nullptr;
            // Only the last record is allowed a result other than ok. In "nanoseconds twice across
            // nodes" the first node has to pass and the second is the one at fault.
            const skorva_ext_result want = i + 1 == c.records.size() ? c.feed : skorva_ext_ok;
            EXPECT_EQ(skorva_ext_reader_feed(r, &node, &why), want) << i;
            // A reason is given for damage and for nothing else; a noted field leaves `why` null.
            EXPECT_EQ(why != nullptr, want == skorva_ext_damaged);
        }
        ext_holder h;
        const char *why = nullptr;
        skorva_node e = entry(c.next == then::hardlink ? hardlink : regular);
        const skorva_ext_result got = c.next == then::end
                                          ? skorva_ext_reader_end(r, &why)
                                          : skorva_ext_reader_take(r, &e, &h.ext, &why);
        EXPECT_EQ(got, c.outcome);
        // An entry that is refused or damaged must not come away with part of the metadata.
        if (got != skorva_ext_ok) {
            EXPECT_TRUE(skorva_ext_empty(&h.ext));
        }
        // Whatever came before, the next entry starts afresh.
        EXPECT_EQ(skorva_ext_reader_take(r, &e, &h.ext, &why), skorva_ext_ok);
        // The same h.ext is used again and may still hold what the first take put there, so
        // finding it empty shows that take replaces the old contents and that the reader kept
        // nothing back. For the `end` cases it also shows that the reader can be used after
        // skorva_ext_reader_end.
        EXPECT_TRUE(skorva_ext_empty(&h.ext));
        skorva_ext_reader_free(r);
    }
}

// A damaged node changes nothing: its binding does not hold, its attribute
// goes to no entry; a sound one before it keeps what it gave.
TEST(ExtensionRead, ADamagedNodeKeepsNothing) {
    skorva_ext_reader *r = skorva_ext_reader_new();
    const bytes sound =
        prefix + field(4, u32le(1) + text("ann")) + field(2, bytes{3} + text("u.a"));
    // The bad field comes last, after a good binding and a good attribute. The reader therefore
    // cannot apply fields as it meets them; it has to hold them back until the whole node has
    // proved sound.
    const bytes damaged = prefix + field(4, u32le(2) + text("bob")) +
                          field(2, bytes{3} + text("u.b")) + field(1, u32le(2000000000));
    skorva_node a = ext_node(sound), b = ext_node(damaged);
    const char *why = nullptr;
    ASSERT_EQ(skorva_ext_reader_feed(r, &a, &why), skorva_ext_ok);
    ASSERT_EQ(skorva_ext_reader_feed(r, &b, &why), skorva_ext_damaged);
    EXPECT_STREQ(why, "nanoseconds out of range");
    size_t len = 0;
    const char *name = skorva_ext_reader_owner(r, 1, &len);
    ASSERT_NE(name, nullptr);
    // Built from the returned length, so the check does not rely on a NUL after the name.
    EXPECT_EQ(std::string(name, len), "ann");
    EXPECT_EQ(skorva_ext_reader_owner(r, 2, &len), nullptr);
    // Id 1 was bound as an owner only; groups are looked up separately.
    EXPECT_EQ(skorva_ext_reader_group(r, 1, &len), nullptr);
    ext_holder h;
    skorva_node e = entry();
    ASSERT_EQ(skorva_ext_reader_take(r, &e, &h.ext, &why), skorva_ext_ok);
    // One attribute, from the sound node: u.b went with the damaged one, although its own field
    // was well formed.
    ASSERT_EQ(h.ext.count, 1u);
    EXPECT_STREQ(h.ext.attrs[0].name, "u.a");
    EXPECT_EQ(h.ext.nsec, 0u);
    skorva_ext_reader_free(r);
}

// Only one note per run for unknown fields; bindings hold to the end.
TEST(ExtensionRead, OneNoteAndLastingBindings) {
    // One reader serves both entries, since the note and the bindings belong to the reader and not
    // to an entry.
    skorva_ext_reader *r = skorva_ext_reader_new();
    const bytes rec1 = prefix + field(0x10, {}) + field(5, u32le(50) + text("staff"));
    // A different unknown tag, so that the silence on the second feed shows one note for each
    // reader and not one for each tag. The nanoseconds after it must still be read.
    const bytes rec2 = prefix + field(0x11, {1}) + field(1, u32le(1));
    skorva_node n1 = ext_node(rec1), n2 = ext_node(rec2);
    const char *why = nullptr;
    ext_holder h;
    skorva_node e = entry();
    EXPECT_EQ(skorva_ext_reader_feed(r, &n1, &why), skorva_ext_noted);
    EXPECT_EQ(skorva_ext_reader_take(r, &e, &h.ext, &why), skorva_ext_ok);
    EXPECT_EQ(skorva_ext_reader_feed(r, &n2, &why), skorva_ext_ok);
    EXPECT_EQ(skorva_ext_reader_take(r, &e, &h.ext, &why), skorva_ext_ok);
    EXPECT_EQ(h.ext.nsec, 1u);
    size_t len = 0;
    // Looked up after two takes: a binding stays, whereas nanoseconds and attributes go to the
    // next entry and are then gone.
    EXPECT_NE(skorva_ext_reader_group(r, 50, &len), nullptr);
    EXPECT_EQ(len, 5u);
    skorva_ext_reader_free(r);
}

TEST(ExtensionRead, TheNodeFieldsMustBeZero) {
    skorva_node node = ext_node(prefix);
    // A record of the prefix alone is accepted by feed, as the table above shows, so the uid is
    // the only thing that can be at fault.
    node.uid.val = 1;
    skorva_ext_reader *r = skorva_ext_reader_new();
    const char *why = nullptr;
    EXPECT_EQ(skorva_ext_reader_feed(r, &node, &why), skorva_ext_damaged);
    skorva_ext_reader_free(r);
}

TEST(ExtensionRead, ValuesBeyondTheLimitAreDamage) {
    skorva_ext_reader *r = skorva_ext_reader_new();
    // Small enough that the first record, with 13 bytes in front of the chunk, and each
    // continuation, with 9, stay within 65,535 bytes.
    const bytes chunk(65000, 'v');
    const bytes first = prefix + field(2, bytes{3} + text("u.a") + chunk);
    skorva_node node = ext_node(first);
    const char *why = nullptr;
    ASSERT_EQ(skorva_ext_reader_feed(r, &node, &why), skorva_ext_ok);
    const bytes more = prefix + field(3, chunk);
    // The same node is fed again and again. Nothing comes between the continued fields, so each
    // one extends u.a and the growing total is the only thing that changes.
    skorva_node next = ext_node(more);
    skorva_ext_result got = skorva_ext_ok;
    // The first record already brought one chunk, and this many more must pass
    // skorva_ext_values_max. The bound also ends the loop if the limit is not enforced, and the
    // test then fails on the result without feeding for ever.
    for (size_t i = 0; got == skorva_ext_ok && i < skorva_ext_values_max / chunk.size() + 1; i++)
        got = skorva_ext_reader_feed(r, &next, &why);
    EXPECT_EQ(got, skorva_ext_damaged);
    skorva_ext_reader_free(r);
}

} // namespace
