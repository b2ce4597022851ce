// The end node: the bytes the library writes for it, and which loaded nodes
// it takes for one.
#include <gtest/gtest.h>

#include "node_test_util.h"

namespace {

using namespace nodes_test;
using skorva_test::mem_stream;

TEST(EndNode, IsWrittenAsEveryWriterWroteIt) {
    mem_stream out = mem_stream::writer();
    ASSERT_EQ(skorva_store_end(out.get()), 0);
    // Empty name, uid, gid, mtime, the word 0x00E0, the kind byte 7.
    EXPECT_EQ(skorva_test::to_hex(out.written()),
              "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 e0 00 07");
}

TEST(EndNode, AWriteAcceptedShortIsAFailure) {
    for (std::size_t k = 0; k < 21; ++k) {
        mem_stream out = mem_stream::writer(k);
        EXPECT_NE(skorva_store_end(out.get()), 0) << "accepted " << k;
    }
}

// A loaded node: the record `image` read back.
node_ptr loaded(const skorva_test::bytes &image) {
    mem_stream in = mem_stream::reader(image);
    node_ptr node = empty_node();
    EXPECT_EQ(skorva_load_node(in.get(), node.get()), 0);
    return node;
}

TEST(EndNode, KnownByEveryFieldAndEitherWord) {
    const struct {
        const char *what;
        const char *image;
        bool end;
    } cases[] = {
        {"the earlier word 0x00E0", "0000 00000000 00000000 0000000000000000 e000 07", true},
        {"the whole word 0x80E0", "0000 00000000 00000000 0000000000000000 e080 07", true},
        {"a permission bit", "0000 00000000 00000000 0000000000000000 e100 07", false},
        {"a moved permission bit", "0000 00000000 00000000 0000000000000000 e090 07", false},
        {"a name", "0100 78 00000000 00000000 0000000000000000 e000 07", false},
        {"a uid", "0000 01000000 00000000 0000000000000000 e000 07", false},
        {"a gid", "0000 00000000 00000001 0000000000000000 e000 07", false},
        {"a time", "0000 00000000 00000000 0000000000000080 e000 07", false},
        {"a fifo", "0000 00000000 00000000 0000000000000000 c000 06", false},
    };
    for (const auto &c : cases) {
        node_ptr node = loaded(skorva_test::hex(c.image));
        EXPECT_EQ(skorva_is_end_node(node.get()), c.end) << c.what;
    }
}

} // namespace
