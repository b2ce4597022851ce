// The file-type record on its own: the kind byte and the kind's payload.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>

#include "node_test_util.h"

namespace {

using namespace nodes_test;
using skorva_test::hex;
using skorva_test::mem_stream;
using skorva_test::to_hex;

// Every byte is cleared before the kind is set, so lengths are 0 and the `name` and `data`
// pointers are null until a helper or the loader fills them. Tests below rely on that null when
// they look at a record after a failed load.
skorva_ftype ftype_of(skorva_filetype kind) {
    skorva_ftype ft;
    std::memset(&ft, 0, sizeof ft);
    ft.tag = kind;
    return ft;
}

// The store's return code goes out through `result` and the bytes the stream took are returned.
// Callers preset the code to -9, a value no test expects, so a passing check shows that the
// store's own code arrived.
bytes stored_filetype(const skorva_ftype &ft, int *result) {
    mem_stream out = mem_stream::writer();
    *result = skorva_store_filetype(out.get(), &ft);
    return out.written();
}

// Golden images of the kind records without a file payload.
struct image_case {
    const char *what;
    skorva_ftype ft;
    const char *image;
};

void PrintTo(const image_case &c, std::ostream *os) {
    *os << c.what;
}

class FiletypeImage : public testing::TestWithParam<image_case> {};

TEST_P(FiletypeImage, StoresExactBytesAndLoadsThemBack) {
    const image_case &c = GetParam();
    int rc = -9;
    bytes image = stored_filetype(c.ft, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(to_hex(image), to_hex(hex(c.image)));

    // The reader gets the kind from its caller and reads only the payload.
    bytes payload(image.begin() + 1, image.end());
    // Dropping the first byte needs an image that is not empty, which holds for the kinds 0 to 7
    // only: a kind above 7 stores no bytes at all.
    mem_stream in = mem_stream::reader(payload);
    // Starts as `regular`, which no case of this suite uses, so the tag check below proves that
    // the loader set the kind.
    skorva_ftype back = ftype_of(regular);
    EXPECT_EQ(skorva_load_filetype(in.get(), c.ft.tag, &back), 0);
    EXPECT_EQ(back.tag, c.ft.tag);
    // The loader must stop exactly at the payload's end: 0 bytes for a directory, 8 for a device,
    // 2 plus the name for a link.
    EXPECT_EQ(in.delivered(), payload.size());
    if (c.ft.tag == character || c.ft.tag == block) {
        EXPECT_EQ(back.dev.major.val, c.ft.dev.major.val);
        EXPECT_EQ(back.dev.minor.val, c.ft.dev.minor.val);
    }
    // Only the loaded target is given to deinit. The one in `c.ft` points at a string literal and
    // must never be released.
    if (c.ft.tag == softlink || c.ft.tag == hardlink) {
        EXPECT_EQ(name_of(back.target), name_of(c.ft.target));
        skorva_filename_deinit(&back.target);
    }
}

// Both numbers are stored as 32 bits, major first and low byte first: 42 and 69 become 2a 00 00 00
// 45 00 00 00.
skorva_ftype device_ft(skorva_filetype kind, uint32_t major, uint32_t minor) {
    skorva_ftype ft = ftype_of(kind);
    ft.dev.major.val = major;
    ft.dev.minor.val = minor;
    return ft;
}

// The record borrows `target`, so the string must outlive it, and its length has to fit 16 bits.
// The terminator is not counted: "abc" gives length 3 and is stored as 03 00 61 62 63.
skorva_ftype link_ft(skorva_filetype kind, const char *target) {
    skorva_ftype ft = ftype_of(kind);
    ft.target.len.val = static_cast<uint16_t>(std::strlen(target));
    ft.target.name = const_cast<char *>(target); // read only by the writer
    return ft;
}

// The `what` strings become test names, so they must be unique and hold only letters, digits and
// underscores. The block case has four different bytes in its major number, which would show a
// wrong byte order, and a minor number with the top bit set.
INSTANTIATE_TEST_SUITE_P(
    Kinds, FiletypeImage,
    testing::Values(
        image_case{"directory", ftype_of(directory), "03"},
        image_case{"fifo", ftype_of(fifo), "06"}, image_case{"reserved", ftype_of(reserved), "07"},
        image_case{"character", device_ft(character, 42, 69), "04 2a 00 00 00 45 00 00 00"},
        image_case{"block", device_ft(block, 0x01020304, 0xfffffffe), "05 04 03 02 01 fe ff ff ff"},
        image_case{"softlink", link_ft(softlink, "abc"), "02 03 00 61 62 63"},
        image_case{"hardlink", link_ft(hardlink, "d/f"), "01 03 00 64 2f 66"},
        image_case{"softlink_empty", link_ft(softlink, ""), "02 00 00"}),
    [](const testing::TestParamInfo<image_case> &info) { return std::string(info.param.what); });

// The order is kind, 8-byte length, checksum tag, digest, contents: 1 + 8 + 1 + 16 + 5 = 31 bytes
// for "hello" with MD5.
TEST(Filetype, RegularCarriesTheFilePayloadAfterItsKindByte) {
    node_ptr node = make_regular({}, {'h', 'e', 'l', 'l', 'o'}, md5);
    int rc = -9;
    bytes image = stored_filetype(node->filetype, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(to_hex(image), to_hex(hex("00"
                                        "05 00 00 00 00 00 00 00"
                                        "00 5d 41 40 2a bc 4b 2a 76 b9 71 9d 91 10 17 c5 92"
                                        "68 65 6c 6c 6f")));
}

// A return of 0 therefore does not prove that a record was written; a caller has to know that the
// kind is at most 7.
TEST(Filetype, StoreOfAKindAbove7WritesNothingAndSucceeds) {
    for (uint32_t kind : {8u, 9u, 255u, 0xffffffffu}) {
        int rc = -9;
        bytes image = stored_filetype(ftype_of(static_cast<skorva_filetype>(kind)), &rc);
        EXPECT_EQ(rc, 0) << kind;
        EXPECT_TRUE(image.empty()) << kind;
    }
}

// Unlike the kinds without payload, an unknown kind does not even set the tag. The 0xa5 fill makes
// a change to any field visible, and the nine bytes on offer would be enough for a device payload,
// so a mistaken read would be counted.
TEST(Filetype, LoadOfAKindAbove7ReadsNothingAndLeavesTheRecord) {
    for (uint32_t kind : {8u, 9u, 0xffffffffu}) {
        skorva_ftype ft;
        std::memset(&ft, 0xa5, sizeof ft);
        skorva_ftype before = ft;
        mem_stream in = mem_stream::reader(hex("00 01 02 03 04 05 06 07 08"));
        EXPECT_EQ(skorva_load_filetype(in.get(), static_cast<skorva_filetype>(kind), &ft), 0);
        EXPECT_EQ(std::memcmp(&ft, &before, sizeof ft), 0) << kind;
        EXPECT_EQ(in.delivered(), 0u) << kind;
    }
}

// One byte is on offer so that a stray read would show up in `delivered`. The record starts as
// another kind, which proves that the tag is set even with nothing to read.
TEST(Filetype, LoadOfAKindWithoutPayloadConsumesNothing) {
    for (skorva_filetype kind : {directory, fifo, reserved}) {
        mem_stream in = mem_stream::reader(hex("ff"));
        skorva_ftype ft = ftype_of(regular);
        EXPECT_EQ(skorva_load_filetype(in.get(), kind, &ft), 0);
        EXPECT_EQ(ft.tag, kind);
        EXPECT_EQ(in.delivered(), 0u);
    }
}

// A payload that cannot be read still leaves the kind set, and no buffer.
TEST(Filetype, CutOrDamagedPayloadGivesThePayloadReadersCodeWithTheKindSet) {
    // `bytes_left` is the payload alone, without the kind byte, because the loader is given the
    // kind as an argument.
    struct cut_case {
        skorva_filetype kind;
        const char *bytes_left;
        int code;
    };
    const cut_case cases[] = {
        {regular, "05 00 00", 1},                         // inside the length
        {regular, "05 00 00 00 00 00 00 00 00 01 02", 1}, // inside the digest
        {hardlink, "03", 2},                              // inside the name length
        {softlink, "03 00 61", 2},                        // inside the name bytes
        {character, "2a 00 00 00 45", 1},                 // inside the minor number
        {block, "", 1},
        {regular, "00 00 00 00 00 00 00 00 04", 1}, // a checksum tag that is no algorithm
    };
    for (const cut_case &c : cases) {
        mem_stream in = mem_stream::reader(hex(c.bytes_left));
        // No case uses `reserved`, so finding `c.kind` afterwards shows that the tag is set
        // although the payload failed.
        skorva_ftype ft = ftype_of(reserved);
        EXPECT_EQ(skorva_load_filetype(in.get(), c.kind, &ft), c.code) << c.kind;
        EXPECT_EQ(ft.tag, c.kind);
        // Nothing is released after a failed load here, so a pointer left behind would be a leak
        // or would dangle.
        if (c.kind == regular) {
            EXPECT_EQ(ft.file.data, nullptr);
        }
        if (c.kind == hardlink || c.kind == softlink) {
            EXPECT_EQ(ft.target.name, nullptr);
        }
    }
}

// With a limit of 0 the kind byte itself is refused, so links give 1 here too and not the 2 of a
// failed target.
TEST(Filetype, StoreToAStreamThatAcceptsNothingGives1ForEveryKind) {
    node_ptr file = make_regular({}, {1, 2, 3}, sha1);
    for (uint32_t kind = 0; kind <= 7; ++kind) {
        skorva_ftype ft = ftype_of(static_cast<skorva_filetype>(kind));
        // The copied record shares its contents pointer with `file`, which stays the owner and
        // must outlive the loop.
        if (kind == regular)
            ft = file->filetype;
        if (kind == hardlink || kind == softlink)
            ft = link_ft(static_cast<skorva_filetype>(kind), "abc");
        mem_stream out = mem_stream::writer(0);
        EXPECT_EQ(skorva_store_filetype(out.get(), &ft), 1) << kind;
    }
}

// Once the kind byte is in, a short payload gives the payload's own code:
// 2 for a link target, 1 for everything else.
TEST(Filetype, StoreCutInsideThePayloadGivesThePayloadsCode) {
    // The first case copies this node's record, including the pointer to its contents, so the node
    // has to live as long as `cases`.
    node_ptr file = make_regular({}, {1, 2, 3}, sha1);
    struct cut_case {
        skorva_ftype ft;
        int code;
    };
    const cut_case cases[] = {
        {file->filetype, 1},           {link_ft(hardlink, "abc"), 2},
        {link_ft(softlink, "abc"), 2}, {device_ft(character, 1, 3), 1},
        {device_ft(block, 8, 0), 1},
    };
    for (const cut_case &c : cases) {
        int rc = -9;
        // An unlimited store measures the full size first. The limits then run from 1, just past
        // the kind byte, to one byte short of success: a link to "abc" takes 1 + 2 + 3 = 6 bytes
        // and is cut at 1 to 5.
        std::size_t full = stored_filetype(c.ft, &rc).size();
        ASSERT_EQ(rc, 0);
        for (std::size_t limit = 1; limit < full; ++limit) {
            mem_stream out = mem_stream::writer(limit);
            EXPECT_EQ(skorva_store_filetype(out.get(), &c.ft), c.code)
                << "kind " << c.ft.tag << ", " << limit << " of " << full << " bytes";
        }
    }
}

} // namespace
