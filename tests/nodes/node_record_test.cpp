// The node record: the mode word, golden images, round trips of every kind,
// and what a reader and a writer do with a record cut at any byte.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "node_test_util.h"

namespace {

using namespace nodes_test;
using skorva_test::hex;
using skorva_test::mem_stream;
using skorva_test::to_hex;

// Offset of the mode word in a record whose name has `n` bytes.
constexpr std::size_t mode_word_at(std::size_t n) {
    // Ahead of the word stand 2 bytes of name length, n of name, 4 of uid, 4 of gid and 8 of
    // mtime. For the name "x" the word takes bytes 19 and 20, the kind byte is at 21, and a
    // payload begins at 22.
    return 18 + n;
}

// The mode word -------------------------------------------------------------
//
// Words as this library writes them: bit 15 set, mode bits 0040, 0100 and
// 0200 in bits 12 to 14, the kind in bits 5 to 7.

struct mode_case {
    skorva_filetype kind;
    uint16_t mode;
    uint16_t word;
};

// The base is set back to decimal at the end, since std::oct and std::hex stay in force on the
// stream and would change whatever is printed after the case.
void PrintTo(const mode_case &c, std::ostream *os) {
    *os << "kind " << c.kind << ", mode 0" << std::oct << c.mode << ", word 0x" << std::hex
        << c.word << std::dec;
}

// A regular file needs a checksum and a symbolic link needs a target for their payloads; the other
// kinds tested through this helper are stored without a payload, so the common fields are enough.
node_ptr node_of_kind(const fields &f, skorva_filetype kind) {
    return kind == regular    ? make_regular(f, {}, md5)
           : kind == softlink ? make_link(f, softlink, "t")
                              : make_node(f, kind);
}

class ModeWord : public testing::TestWithParam<mode_case> {};

// The writer's packing and the two halves of the reader's unpacking are checked apart from any
// record, so a failure here points at the bit layout and not at the stream code.
TEST_P(ModeWord, PacksTheKindAndAllTwelveBits) {
    const mode_case &c = GetParam();
    skorva_ftype ft{};
    ft.tag = c.kind;
    EXPECT_EQ(skorva_derive_mode(u16{c.mode}, &ft).val, c.word);
    EXPECT_EQ(skorva_filetype_from_mode(u16{c.word}), c.kind);
    EXPECT_EQ(skorva_mode_from_word(u16{c.word}).val, c.mode);
}

TEST_P(ModeWord, StandsLittleEndianAfterTheTimeAndReadsBackWhole) {
    const mode_case &c = GetParam();
    node_ptr node = node_of_kind({"x", 1, 2, 3, c.mode}, c.kind);
    // Starts at a value that is not a result expected here, so a store whose result never arrived
    // cannot pass for success.
    int rc = -9;
    bytes image = stored_node(node.get(), &rc);
    ASSERT_EQ(rc, 0);
    // Guards the three indexed reads below: the image must reach at least past its kind byte, at
    // offset 21 for this name.
    ASSERT_GT(image.size(), mode_word_at(1) + 2);
    EXPECT_EQ(image[mode_word_at(1)], c.word & 0xff);
    EXPECT_EQ(image[mode_word_at(1) + 1], c.word >> 8);
    EXPECT_EQ(image[mode_word_at(1) + 2], c.kind) << "the kind byte follows the mode word";

    node_ptr back = empty_node();
    mem_stream in = mem_stream::reader(image);
    ASSERT_EQ(skorva_load_node(in.get(), back.get()), 0);
    EXPECT_EQ(back->filetype.tag, c.kind);
    EXPECT_EQ(back->mode.val, c.mode);
}

// Worked example: mode 0644 is 0x1A4. Bits 5 to 7 give way to the kind, which leaves 0x104 for a
// regular file (kind 0). 0040 is set and moves to bit 12, 0100 is clear, 0200 is set and moves to
// bit 14, and bit 15 marks the layout: 0x104 + 0x1000 + 0x4000 + 0x8000 = 0xD104. The cases 0040,
// 0100 and 0200 each show one moved bit alone.
INSTANTIATE_TEST_SUITE_P(
    Examples, ModeWord,
    testing::Values(mode_case{regular, 0644, 0xD104}, mode_case{directory, 0755, 0xF16D},
                    mode_case{softlink, 0777, 0xF15F}, mode_case{regular, 04755, 0xF90D},
                    mode_case{fifo, 0666, 0xD1D6}, mode_case{regular, 0040, 0x9000},
                    mode_case{regular, 0100, 0xA000}, mode_case{regular, 0200, 0xC000},
                    mode_case{directory, 01777, 0xF37F}, mode_case{reserved, 07777, 0xFFFF},
                    mode_case{reserved, 0, 0x80E0}));

// Every permission value of a file and of a directory, through a whole record.
TEST(ModeWord, EveryModeOfAFileAndADirectorySurvivesStoreThenLoad) {
    for (const skorva_filetype kind : {regular, directory}) {
        // 07777 is 4095, so each kind goes through 4096 records. The assertions are fatal so that
        // a broken layout stops at its first bad mode instead of printing thousands of failures.
        for (uint16_t mode = 0; mode <= 07777; ++mode) {
            node_ptr node = node_of_kind({"n", 0, 0, 0, mode}, kind);
            const bytes image = stored_node(node.get());
            node_ptr back = empty_node();
            mem_stream in = mem_stream::reader(image);
            ASSERT_EQ(skorva_load_node(in.get(), back.get()), 0) << std::oct << mode;
            ASSERT_EQ(back->mode.val, mode) << "kind " << kind << ", mode 0" << std::oct << mode;
            ASSERT_EQ(back->filetype.tag, kind);
        }
    }
}

// Words of earlier writers: bits 12 to 15 zero, 0040, 0100 and 0200 lost.
struct old_word_case {
    // Stored twice in the record: in bits 5 to 7 of the word and again as the kind byte. The two
    // must agree or the load fails, so the test writes both from this field.
    skorva_filetype kind;
    uint16_t word;
    uint16_t read_back; // bits 5 to 7 clear, as every reader has taken them
};

void PrintTo(const old_word_case &c, std::ostream *os) {
    *os << "kind " << c.kind << ", word 0x" << std::hex << c.word << std::dec;
}

class EarlierModeWord : public testing::TestWithParam<old_word_case> {};

// An old word cannot say whether 0040, 0100 and 0200 were set, because the kind was stored over
// them. The loaded mode therefore carries skorva_mode_partial beside the bits that are known, and
// that mark is what lets a later store choose the old layout again. Without it the word 0x0104
// would come back with bit 15 set, and the rewritten record would differ from the one read.
TEST_P(EarlierModeWord, ReadsAsBeforeMarkedPartialAndIsWrittenBackAsItWas) {
    const old_word_case &c = GetParam();
    // A record of an earlier writer, with the word and kind byte of the case.
    bytes image = hex("01 00 78"                // name "x"
                      "01 00 00 00 02 00 00 00" // uid 1, gid 2
                      "03 00 00 00 00 00 00 00" // mtime 3
                      "00 00 00");              // mode word, kind byte
    // The word goes in low byte first: 0x016D becomes 6d at offset 19 and 01 at offset 20.
    image[mode_word_at(1)] = static_cast<uint8_t>(c.word & 0xff);
    image[mode_word_at(1) + 1] = static_cast<uint8_t>(c.word >> 8);
    image[mode_word_at(1) + 2] = static_cast<uint8_t>(c.kind);
    // The payload is eight bytes of length, here 0, and the checksum tag 3, after which no digest
    // follows.
    if (c.kind == regular)
        image.insert(image.end(), {0, 0, 0, 0, 0, 0, 0, 0, 3}); // empty, no digest
    // A link's payload has the form of the name: two bytes of length, low byte first, and then the
    // bytes of the target.
    if (c.kind == softlink)
        image.insert(image.end(), {0x01, 0x00, 't'});

    node_ptr back = empty_node();
    mem_stream in = mem_stream::reader(image);
    ASSERT_EQ(skorva_load_node(in.get(), back.get()), 0);
    EXPECT_EQ(back->filetype.tag, c.kind);
    EXPECT_EQ(back->mode.val, skorva_mode_partial | c.read_back);
    // The mark has to lie outside the twelve permission bits, so that a caller who masks with
    // 07777 gets the plain permissions.
    EXPECT_EQ(back->mode.val & 07777, c.read_back);
    EXPECT_EQ(to_hex(stored_node(back.get())), to_hex(image));
}

// Worked example: 0x016D has the kind 3 in bits 5 to 7. Clearing those bits leaves 0x010D, which
// is 0415; a directory stored as 0755 by an earlier writer therefore reads back without 0040, 0100
// and 0200.
INSTANTIATE_TEST_SUITE_P(
    Examples, EarlierModeWord,
    testing::Values(old_word_case{regular, 0x0104, 0404}, old_word_case{directory, 0x016D, 0415},
                    old_word_case{softlink, 0x015F, 0437}, old_word_case{regular, 0x090D, 04415},
                    old_word_case{fifo, 0x01D6, 0426}, old_word_case{reserved, 0x00E0, 0},
                    old_word_case{reserved, 0x0FFF, 07437}));

// Reading then writing gives every word back, in either layout.
TEST(ModeWord, EveryWordReadsAndWritesBackTheSame) {
    // The counter is wider than the word: a uint16_t would wrap from 0xffff to 0 and the loop
    // would not end.
    for (uint32_t w = 0; w <= 0xffff; ++w) {
        const u16 word{static_cast<uint16_t>(w)};
        skorva_ftype ft{};
        // The mode read from a word does not hold the kind, so the kind has to be taken from the
        // same word and passed beside it for the three bits to come back.
        ft.tag = skorva_filetype_from_mode(word);
        ASSERT_EQ(skorva_derive_mode(skorva_mode_from_word(word), &ft).val, w) << std::hex << w;
    }
}

// Without skorva_mode_partial, mode bits 12 to 14 have no place in the word.
TEST(ModeWord, ModeBitsAboveTheTwelveAreNotStored) {
    // The three extra bits sit just where the word keeps the moved permission bits. If they leaked
    // through, bit 13 would be set although 0100 is clear in 0644, and the word would be 0xF104.
    skorva_ftype ft{};
    ft.tag = regular;
    EXPECT_EQ(skorva_derive_mode(u16{0x7000 | 0644}, &ft).val, 0xD104);
}

TEST(ModeWord, KindComesFromBits5To7Only) {
    // Both layouts keep the kind in the same place, so the reader needs no look at bit 15 to find
    // it. Example: 0xD1D6 shifted right by 5 is 0x68E, whose low three bits are 6, the kind of a
    // fifo.
    for (uint32_t word = 0; word <= 0xffff; ++word)
        ASSERT_EQ(skorva_filetype_from_mode(u16{static_cast<uint16_t>(word)}), (word >> 5) & 7)
            << word;
}

// Golden images --------------------------------------------------------------

TEST(NodeImage, EmptyNameIsTwoZeroBytesWithTheOwnerAtOffset2) {
    // The uid has four different bytes, so that a wrong byte order or a shifted offset shows. The
    // record is 21 bytes in all: no name bytes, and no payload for a directory.
    node_ptr node = make_node({"", 0x04030201, 0, 0, 0755}, directory);
    int rc = -9;
    bytes image = stored_node(node.get(), &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(to_hex(image), to_hex(hex("00 00"
                                        "01 02 03 04"
                                        "00 00 00 00"
                                        "00 00 00 00 00 00 00 00"
                                        "6d f1"
                                        "03")));
}

TEST(NodeImage, RegularFile) {
    node_ptr node =
        make_regular({"a/b", 1000, 100, 1700000000, 0644}, {'h', 'e', 'l', 'l', 'o'}, md5);
    // Written out by hand as the fixed form on disk; a change that makes this differ also makes
    // existing records unreadable or read wrongly. The 54 bytes are 5 of name, 16 of owner, group
    // and time, 3 of mode word and kind, 8 of length, 17 of checksum and 5 of contents. The
    // checksum's first byte is its tag, 0 for MD5.
    const bytes golden = hex("03 00 61 2f 62"                                     // name
                             "e8 03 00 00"                                        // uid 1000
                             "64 00 00 00"                                        // gid 100
                             "00 f1 53 65 00 00 00 00"                            // mtime
                             "04 d1"                                              // mode word
                             "00"                                                 // kind
                             "05 00 00 00 00 00 00 00"                            // length
                             "00 5d 41 40 2a bc 4b 2a 76 b9 71 9d 91 10 17 c5 92" // MD5
                             "68 65 6c 6c 6f");                                   // contents
    int rc = -9;
    EXPECT_EQ(to_hex(stored_node(node.get(), &rc)), to_hex(golden));
    EXPECT_EQ(rc, 0);

    // The reader is given the golden bytes and not the writer's output, so the same mistake made
    // in both directions cannot cancel out.
    node_ptr back = empty_node();
    mem_stream in = mem_stream::reader(golden);
    ASSERT_EQ(skorva_load_node(in.get(), back.get()), 0);
    EXPECT_EQ(in.delivered(), golden.size());
    EXPECT_EQ(name_of(back->name), "a/b");
    EXPECT_EQ(back->uid.val, 1000u);
    EXPECT_EQ(back->gid.val, 100u);
    EXPECT_EQ(back->mtime.val, 1700000000u);
    EXPECT_EQ(back->mode.val, 0644);
    EXPECT_EQ(back->filetype.tag, regular);
    EXPECT_EQ(back->filetype.file.cksum.tag, md5);
    EXPECT_EQ(data_of(back->filetype.file), (bytes{'h', 'e', 'l', 'l', 'o'}));
}

// The payload is the major and then the minor number, each four bytes with the low byte first. A
// major of 1 and a minor of 3 differ, so swapping them would show.
TEST(NodeImage, CharacterDevice) {
    node_ptr node = make_device({"dev/null", 0, 0, 0, 0666}, character, 1, 3);
    int rc = -9;
    EXPECT_EQ(to_hex(stored_node(node.get(), &rc)),
              to_hex(hex("08 00 64 65 76 2f 6e 75 6c 6c 00 00 00 00 00 00 00 00"
                         "00 00 00 00 00 00 00 00 96 d1 04 01 00 00 00 03 00 00 00")));
    EXPECT_EQ(rc, 0);
}

// Round trips -----------------------------------------------------------------

const fields every_bit{"some dir/\xff\x01 name", 0xfffffffe, 12345, 0x8000000000000001u, 07777};

struct kind_case {
    // Used as the suffix of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores, as gtest requires.
    const char *what;
    // A plain function pointer, so that a case can be copied freely by gtest and each test builds
    // a node of its own. The lambdas in the table can convert to it only because they capture
    // nothing and use objects at namespace scope.
    node_ptr (*make)();
};

// Zero bytes and a newline are among the contents, so code that treated them as text or as a
// terminated string would lose or change some.
const bytes binary_contents{0, 1, 2, 0xff, 0xfe, 0, '\n', 'x'};

const kind_case every_kind[] = {
    {"regular_md5", [] { return make_regular(every_bit, binary_contents, md5); }},
    {"regular_sha1", [] { return make_regular(every_bit, binary_contents, sha1); }},
    {"regular_sha256", [] { return make_regular(every_bit, binary_contents, sha256); }},
    {"regular_skip", [] { return make_regular(every_bit, binary_contents, skip); }},
    {"regular_empty", [] { return make_regular(every_bit, {}, sha256); }},
    {"hardlink", [] { return make_link(every_bit, hardlink, "some dir/first"); }},
    {"softlink", [] { return make_link(every_bit, softlink, "../not/there"); }},
    {"directory", [] { return make_node(every_bit, directory); }},
    {"character", [] { return make_device(every_bit, character, 0xfffff, 0x12345678); }},
    {"block", [] { return make_device(every_bit, block, 259, 0); }},
    {"fifo", [] { return make_node(every_bit, fifo); }},
    {"reserved", [] { return make_node(every_bit, reserved); }},
};

void PrintTo(const kind_case &c, std::ostream *os) {
    *os << c.what;
}

class EveryKind : public testing::TestWithParam<kind_case> {};

TEST_P(EveryKind, RoundTripsWithAllFields) {
    node_ptr node = GetParam().make();
    int rc = -9;
    bytes image = stored_node(node.get(), &rc);
    ASSERT_EQ(rc, 0);

    // Two copies back to back: the reader takes exactly one record.
    bytes twice = image;
    twice.insert(twice.end(), image.begin(), image.end());
    mem_stream in = mem_stream::reader(twice);
    for (int copy = 0; copy < 2; ++copy) {
        node_ptr back = empty_node();
        ASSERT_EQ(skorva_load_node(in.get(), back.get()), 0);
        // Exactly one more record must have been taken. Reading a byte too many or too few would
        // also throw the second copy out of step.
        EXPECT_EQ(in.delivered(), image.size() * (copy + 1));
        EXPECT_EQ(name_of(back->name), name_of(node->name));
        EXPECT_EQ(back->uid.val, node->uid.val);
        EXPECT_EQ(back->gid.val, node->gid.val);
        EXPECT_EQ(back->mtime.val, node->mtime.val);
        EXPECT_EQ(back->mode.val, node->mode.val);
        // Fatal, because the switch below chooses by the wanted tag and then reads that same
        // member of the loaded node; with another tag there, that member would mean nothing.
        ASSERT_EQ(back->filetype.tag, node->filetype.tag);
        const skorva_ftype &want = node->filetype;
        const skorva_ftype &got = back->filetype;
        switch (want.tag) {
        case regular:
            EXPECT_EQ(got.file.len.val, want.file.len.val);
            EXPECT_EQ(got.file.cksum.tag, want.file.cksum.tag);
            EXPECT_EQ(data_of(got.file), data_of(want.file));
            break;
        case hardlink:
        case softlink:
            EXPECT_EQ(name_of(got.target), name_of(want.target));
            break;
        case character:
        case block:
            EXPECT_EQ(got.dev.major.val, want.dev.major.val);
            EXPECT_EQ(got.dev.minor.val, want.dev.minor.val);
            break;
        default:
            break;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, EveryKind, testing::ValuesIn(every_kind),
                         [](const testing::TestParamInfo<kind_case> &info) {
                             return std::string(info.param.what);
                         });

// The comparison of raw bytes covers the fields and the pointers themselves but not what they
// point to. Storing a second time covers that: changed contents or a changed name would give
// another image.
TEST_P(EveryKind, WritingLeavesTheNodeAsItWas) {
    node_ptr node = GetParam().make();
    unsigned char before[sizeof(skorva_node)];
    std::memcpy(before, node.get(), sizeof before);
    const bytes first = stored_node(node.get());
    EXPECT_EQ(std::memcmp(before, node.get(), sizeof before), 0);
    EXPECT_EQ(stored_node(node.get()), first);
}

// Reading a cut record ----------------------------------------------------------
//
// The record is read from every proper prefix of itself. The code depends on
// where the cut falls: name, owner, group, time or mode word give 2; a record
// that ends right before its kind byte gives 1; inside the payload, the
// payload reader's code. Whatever was read stays in the node, and
// skorva_node_deinit releases exactly that: the allocator's count of live
// blocks returns to zero.

// The payload reader's code for a cut inside the payload.
int payload_cut_code(skorva_filetype kind) {
    // A link's target is read and written like a name and fails with a name's code. A kind without
    // a payload does not get here, as its longest proper prefix ends right before the kind byte.
    return kind == hardlink || kind == softlink ? 2 : 1;
}

// With the 16-byte name of every_bit, cuts 0 to 17 fall in the name, 18 to 35 in the fixed fields,
// 36 leaves out just the kind byte, and 37 onwards fall in the payload.
int expected_cut_code(std::size_t cut, std::size_t name_len, skorva_filetype kind) {
    if (cut < 2 + name_len)
        return 2; // the name
    if (cut < 20 + name_len)
        return 2; // uid, gid, mtime, mode word
    if (cut == 20 + name_len)
        return 1; // the kind byte
    return payload_cut_code(kind);
}

TEST_P(EveryKind, ReaderOfACutRecordGivesTheFieldsCodeAndLeaksNothing) {
    node_ptr node = GetParam().make();
    const skorva_filetype kind = node->filetype.tag;
    const std::size_t name_len = node->name.len.val;
    int rc = -9;
    const bytes image = stored_node(node.get(), &rc);
    ASSERT_EQ(rc, 0);

    for (std::size_t cut = 0; cut < image.size(); ++cut) {
        SCOPED_TRACE("cut after " + std::to_string(cut) + " of " + std::to_string(image.size()) +
                     " bytes");
        mem_stream in = mem_stream::reader(image, cut);
        skorva_test::stderr_capture diagnostic;
        // Opened before the node is allocated, so that the node's own block counts as well. The
        // node is a bare calloc and not a node_ptr because it has to be released inside the
        // window, before the count is taken.
        skorva_test::alloc_window window;
        skorva_node *back = static_cast<skorva_node *>(std::calloc(1, sizeof(skorva_node)));
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(skorva_load_node(in.get(), back), expected_cut_code(cut, name_len, kind));

        if (cut >= 2 + name_len && name_len > 0) {
            EXPECT_EQ(name_of(back->name), name_of(node->name)) << "the name stays read";
        } else {
            // A name cut short must not stay attached to the node, where it could be taken for the
            // whole name.
            EXPECT_EQ(back->name.name, nullptr);
        }
        // Nothing is asked of the tag at earlier cuts, since the kind byte had not been read by
        // then.
        if (cut > 20 + name_len) {
            EXPECT_EQ(back->filetype.tag, kind);
        }
        // No cut in this loop holds the complete contents, so the node must not hand out any, even
        // where part of them was read.
        if (kind == regular) {
            EXPECT_EQ(back->filetype.file.data, nullptr);
        }
        if (kind == hardlink || kind == softlink) {
            EXPECT_EQ(back->filetype.target.name, nullptr);
        }

        skorva_node_deinit(back);
        EXPECT_EQ(window.stats().live_blocks, 0u);
        diagnostic.text();
    }
}

// A short content read is the one case that prints.
TEST(NodeRecord, ContentsCutShortPrintTheDiagnostic) {
    node_ptr node = make_regular({"f", 0, 0, 0, 0644}, bytes(10, 'z'), skip);
    const bytes image = stored_node(node.get());
    // Removes 7 of the 10 content bytes and leaves the header whole, which gives the 3 and the 10
    // in the message.
    mem_stream in = mem_stream::reader(image, image.size() - 7);
    skorva_test::stderr_capture diagnostic;
    node_ptr back = empty_node();
    EXPECT_EQ(skorva_load_node(in.get(), back.get()), 1);
    EXPECT_EQ(diagnostic.text(), "Error reading file:\n    length: 3\n    expected: 10\n");
}

TEST(NodeRecord, ReadErrorsCountAsTheEndOfTheStream) {
    node_ptr node = make_device({"d", 0, 0, 0, 0600}, block, 8, 1);
    const bytes image = stored_node(node.get());
    // The record is 30 bytes long, so the cuts are 0, 10, 21 and 29: inside the name, inside the
    // fixed fields, right before the kind byte, and one byte short of a whole payload. The
    // expected codes are 2, 2, 1 and 1, the same as at a plain end of file.
    for (std::size_t cut : {std::size_t{0}, std::size_t{10}, image.size() - 9, image.size() - 1}) {
        mem_stream in = mem_stream::reader(image, cut, skorva_test::at_limit::error);
        node_ptr back = empty_node();
        EXPECT_EQ(skorva_load_node(in.get(), back.get()), expected_cut_code(cut, 1, block)) << cut;
    }
}

TEST(NodeRecord, ContentsThatFailTheirDigestGive1) {
    node_ptr node = make_regular({"f", 0, 0, 0, 0644}, {'a', 'b', 'c'}, sha256);
    bytes image = stored_node(node.get());
    // Flips one bit of the last content byte, so that 'c' becomes 'b' while the length and the
    // stored digest stay as they were. Only the comparison of digests can notice.
    image.back() ^= 1;
    mem_stream in = mem_stream::reader(image);
    node_ptr back = empty_node();
    EXPECT_EQ(skorva_load_node(in.get(), back.get()), 1);
    EXPECT_EQ(back->filetype.file.data, nullptr);
}

// A damaged kind byte -------------------------------------------------------------

struct mismatch_case {
    skorva_filetype word_kind;
    // A raw byte and not a skorva_filetype, because the cases include values above 7 that are no
    // kind at all.
    uint8_t kind_byte;
};

void PrintTo(const mismatch_case &c, std::ostream *os) {
    *os << "mode word kind " << c.word_kind << ", kind byte " << int{c.kind_byte};
}

class KindByteMismatch : public testing::TestWithParam<mismatch_case> {};

TEST_P(KindByteMismatch, Gives2BeforeAnyPayloadIsRead) {
    const mismatch_case &c = GetParam();
    // A record whose mode word says one kind, followed by a kind byte that
    // says another and by a well-formed payload for either.
    skorva_ftype ft{};
    ft.tag = c.word_kind;
    u16 word = skorva_derive_mode(u16{0644}, &ft);
    bytes image = hex("01 00 6e");   // the name "n"
    image.resize(image.size() + 16); // uid, gid, mtime
    image.push_back(static_cast<uint8_t>(word.val & 0xff));
    image.push_back(static_cast<uint8_t>(word.val >> 8));
    image.push_back(c.kind_byte);
    const std::size_t before_payload = image.size();
    // Its leading bytes serve several readers: as a file it is length 0 with tag 3, as a link an
    // empty target, as a device the numbers 0 and 0. A result of 2 therefore cannot come from a
    // payload that ended too early.
    const bytes payload = hex("00 00 00 00 00 00 00 00 03 ff ff ff ff ff ff ff ff");
    image.insert(image.end(), payload.begin(), payload.end());

    mem_stream in = mem_stream::reader(image);
    skorva_test::alloc_window window;
    skorva_node *back = static_cast<skorva_node *>(std::calloc(1, sizeof(skorva_node)));
    EXPECT_EQ(skorva_load_node(in.get(), back), 2);
    // The reader must stop right after the kind byte, 22 bytes in. Going on by either kind would
    // take bytes by a layout that the record itself puts in doubt.
    EXPECT_EQ(in.delivered(), before_payload);
    EXPECT_EQ(name_of(back->name), "n");
    skorva_node_deinit(back);
    EXPECT_EQ(window.stats().live_blocks, 0u);
}

// The kind bytes 0x20 and 8 have zeros in their low three bits. Comparing only those bits would
// let 0x20 pass for a regular file, so the whole byte has to be compared.
INSTANTIATE_TEST_SUITE_P(Examples, KindByteMismatch,
                         testing::Values(mismatch_case{regular, 3}, mismatch_case{directory, 0},
                                         mismatch_case{hardlink, 2}, mismatch_case{reserved, 6},
                                         mismatch_case{fifo, 8}, mismatch_case{regular, 0x20},
                                         mismatch_case{regular, 0xff}));

// Writing to a stream that takes only part of the record ----------------------------

TEST(NodeRecord, StoreOfAKindAbove7Gives2AndWritesNothing) {
    // The word has three bits for the kind. A kind of 8 shifted into place would be 0x100, the
    // permission bit 0400, so the writer has to refuse it, and before the name goes out.
    for (uint32_t kind : {8u, 9u, 0xffu, 0x80000000u}) {
        node_ptr node = make_node({"name", 1, 2, 3, 0644}, directory);
        node->filetype.tag = static_cast<skorva_filetype>(kind);
        int rc = -9;
        EXPECT_TRUE(stored_node(node.get(), &rc).empty()) << kind;
        EXPECT_EQ(rc, 2) << kind;
        node->filetype.tag = directory; // so that the release frees only the name
    }
}

TEST_P(EveryKind, WriterCutAtEveryByteGivesTheFieldsCode) {
    node_ptr node = GetParam().make();
    const skorva_filetype kind = node->filetype.tag;
    const std::size_t name_len = node->name.len.val;
    const bytes image = stored_node(node.get());

    for (std::size_t limit = 0; limit < image.size(); ++limit) {
        mem_stream out = mem_stream::writer(limit);
        // The same limits as for the reader: 2 up to and including the mode word, 1 for the kind
        // byte, then the payload's own code.
        int want = limit < 20 + name_len ? 2 : limit == 20 + name_len ? 1 : payload_cut_code(kind);
        EXPECT_EQ(skorva_store_node(out.get(), node.get()), want) << limit;
        // A failed store is not undone. What the stream accepted stays in it and is an exact
        // prefix of the record, so a caller has to discard the output itself.
        EXPECT_EQ(out.written(), bytes(image.begin(), image.begin() + limit)) << limit;
    }
}

} // namespace
