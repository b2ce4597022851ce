// Streaming a node: a head written and then its contents must be the very
// bytes of the whole record, and a head read and then its contents in chunks
// must give what the whole-record reader gives, on every kind, every cut of
// the stream, a digest that differs and a damaged checksum tag.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "digest.h"
#include "node_test_util.h"

namespace {

using namespace nodes_test;
using skorva_test::alloc_window;
using skorva_test::mem_stream;

// One node of each kind, with a name and fields that show in the bytes.
std::vector<node_ptr> one_of_each() {
    const fields f{"dir/entry", 1000, 100, 1700000000, 0640};
    bytes contents(700);
    // Since 7 is odd, the values run through all 256 bytes before they repeat: byte 0 is 3, byte
    // 36 is 255 and byte 37 wraps to 6. A shifted or dropped content byte therefore shows up in
    // the comparison.
    for (std::size_t i = 0; i < contents.size(); ++i)
        contents[i] = static_cast<uint8_t>(i * 7 + 3);
    std::vector<node_ptr> nodes;
    nodes.push_back(make_regular(f, contents, sha256));
    nodes.push_back(make_regular(f, contents, md5));
    nodes.push_back(make_regular(f, contents, sha1));
    nodes.push_back(make_regular(f, contents, skip));
    // Empty contents leave data null and the length 0, so streamed_node sends nothing after the
    // head and the head alone must equal the whole record.
    nodes.push_back(make_regular(f, {}, sha256));
    nodes.push_back(make_link(f, hardlink, "dir/first"));
    nodes.push_back(make_link(f, softlink, "../target"));
    nodes.push_back(make_node(f, directory));
    nodes.push_back(make_device(f, character, 1, 3));
    nodes.push_back(make_device(f, block, 8, 1));
    nodes.push_back(make_node(f, fifo));
    nodes.push_back(make_node({}, reserved));
    return nodes;
}

// The head and then the contents, as a streaming writer sends them.
bytes streamed_node(const skorva_node *node, int *result) {
    mem_stream out = mem_stream::writer();
    *result = skorva_store_node_head(out.get(), node);
    // Only a reference is bound here, for every kind of node. Its members are read after the tag
    // has proved to be regular, so the order of the tests in the condition below matters.
    const skorva_file &file = node->filetype.file;
    if (*result == 0 && node->filetype.tag == regular && file.len.val > 0)
        *result = skorva_store_chunk(out.get(), nullptr, file.data, file.len.val);
    return out.written();
}

TEST(NodeStream, HeadThenContentsWritesTheBytesOfTheWholeRecord) {
    for (const node_ptr &node : one_of_each()) {
        // Both codes start at -9, so one that is never set cannot pass for the expected 0.
        int whole_rc = -9, streamed_rc = -9;
        const bytes whole = stored_node(node.get(), &whole_rc);
        const bytes streamed = streamed_node(node.get(), &streamed_rc);
        ASSERT_EQ(whole_rc, 0);
        EXPECT_EQ(streamed_rc, 0);
        EXPECT_EQ(skorva_test::to_hex(streamed), skorva_test::to_hex(whole))
            << "kind " << node->filetype.tag;
    }
}

// A head written to a sink is the head written to a stream, byte for byte;
// a sink that refuses gives the stream's results.
TEST(NodeStream, AHeadToASinkIsTheHeadToAStream) {
    struct limited {
        bytes out;
        std::size_t room;
    };
    const auto write = [](void *context, const void *buffer, std::size_t n) -> std::size_t {
        auto *sink = static_cast<limited *>(context);
        // Accepts only what still fits and reports that count. With room 5 and a write of 8 bytes
        // it keeps 5 and returns 5, and from then on takes 0, as a full output would.
        const std::size_t take = std::min(n, sink->room);
        sink->out.insert(sink->out.end(), (const uint8_t *)buffer, (const uint8_t *)buffer + take);
        sink->room -= take;
        return take;
    };
    for (const node_ptr &node : one_of_each()) {
        mem_stream out = mem_stream::writer();
        ASSERT_EQ(skorva_store_node_head(out.get(), node.get()), 0);
        const bytes head = out.written();
        // The three rooms let the head through whole, cut it in the middle and refuse it from the
        // first byte. The stream beside it gets the same room, so the codes and the bytes accepted
        // before the cut can both be compared.
        for (std::size_t room : {head.size(), head.size() / 2, std::size_t{0}}) {
            limited to{{}, room};
            const skorva_sink sink{write, &to};
            mem_stream cut = mem_stream::writer(room);
            EXPECT_EQ(skorva_store_node_head_to(&sink, node.get()),
                      skorva_store_node_head(cut.get(), node.get()))
                << "kind " << node->filetype.tag << ", room " << room;
            EXPECT_EQ(skorva_test::to_hex(to.out), skorva_test::to_hex(cut.written()));
        }
    }
}

TEST(NodeStream, TheHeadOfARegularFileNeverReadsItsContents) {
    node_ptr node = make_regular({"f"}, bytes(100, 0xAB), sha1);
    int whole_rc = -9;
    // The whole record has to be stored while the contents still exist. Its bytes without the last
    // 100 are then the head expected below.
    const bytes whole = stored_node(node.get(), &whole_rc);
    // The pointer is cleared as soon as the block is freed, so that neither the head writer nor
    // the node's deleter meets a dangling one.
    free(node->filetype.file.data);
    node->filetype.file.data = nullptr; // a head needs only len and the checksum
    mem_stream out = mem_stream::writer();
    ASSERT_EQ(skorva_store_node_head(out.get(), node.get()), 0);
    EXPECT_EQ(out.written(), bytes(whole.begin(), whole.end() - 100));
}

TEST(NodeStream, AHeadAcceptedShortGivesTheCodesOfTheWholeWriter) {
    node_ptr node = make_regular({"name"}, bytes(10, 1), sha256);
    int rc = -9;
    const bytes whole = stored_node(node.get(), &rc);
    const std::size_t head = whole.size() - 10;
    // The cuts stop one byte short of the full head. With room for exactly the head, the head
    // writer would have all it needs while the whole writer would still have 10 content bytes to
    // place, and the two could no longer be expected to agree.
    for (std::size_t k = 0; k < head; ++k) {
        mem_stream whole_out = mem_stream::writer(k), head_out = mem_stream::writer(k);
        EXPECT_EQ(skorva_store_node_head(head_out.get(), node.get()),
                  skorva_store_node(whole_out.get(), node.get()))
            << "cut at " << k;
        EXPECT_EQ(head_out.written(), whole_out.written());
    }
}

// Reading: the whole record against its head and chunks ----------------------

// What became of one reading: the result, and on success what was read.
struct reading {
    int result = -9;
    std::string name;
    skorva_filetype kind = reserved;
    uint16_t mode = 0;
    uint64_t len = 0;
    std::size_t consumed = 0;
};

bool operator==(const reading &a, const reading &b) {
    return a.result == b.result && a.name == b.name && a.kind == b.kind && a.mode == b.mode &&
           a.len == b.len && a.consumed == b.consumed;
}

// GoogleTest finds this by argument-dependent lookup and uses it to show both readings when a
// comparison fails. The octal flag stays set on a stream, hence the return to decimal before the
// length.
void PrintTo(const reading &r, std::ostream *os) {
    *os << "result " << r.result << ", name '" << r.name << "', kind " << r.kind << ", mode 0"
        << std::oct << r.mode << std::dec << ", len " << r.len << ", consumed " << r.consumed;
}

reading summary(int rc, const skorva_node *node, const mem_stream &in) {
    reading r;
    r.result = rc;
    // Returning here leaves every other field at its default, so two failed readings are equal
    // when their codes are, however many bytes each took from its stream.
    if (rc != 0)
        return r; // a failed read promises nothing about what it kept
    r.name = name_of(node->name);
    r.kind = node->filetype.tag;
    r.mode = node->mode.val;
    r.len = node->filetype.tag == regular ? node->filetype.file.len.val : 0;
    r.consumed = in.delivered();
    return r;
}

reading load_whole(const bytes &image, std::size_t limit) {
    mem_stream in = mem_stream::reader(image, limit);
    node_ptr node = empty_node();
    const int rc = skorva_load_node(in.get(), node.get());
    return summary(rc, node.get(), in);
}

// The head, then the contents in chunks of `chunk` bytes, checked with an
// incremental digest; contents that fail come out as the payload reader's 1.
reading load_streamed(const bytes &image, std::size_t limit, std::size_t chunk) {
    mem_stream in = mem_stream::reader(image, limit);
    node_ptr node = empty_node();
    int rc = skorva_load_node_head(in.get(), node.get());
    if (rc == 0 && node->filetype.tag == regular) {
        const skorva_file &file = node->filetype.file;
        EXPECT_EQ(file.data, nullptr);
        skorva_digest digest{};
        EXPECT_EQ(skorva_digest_start(&digest, file.cksum.tag), 0);
        // The buffer is no larger than the contents, because the chunk size may be the unlimited
        // value and could not be allocated as such. Contents of 3000 bytes give a buffer of 3000
        // for a chunk of 4096 and of 1 for a chunk of 1; empty contents still give one byte.
        std::vector<uint8_t> buf(std::min<uint64_t>(chunk, std::max<uint64_t>(file.len.val, 1)));
        // The last chunk is cut to what is left, so the reader is never asked for bytes beyond the
        // contents. A failed chunk ends the loop with its own code in rc.
        for (uint64_t left = file.len.val; rc == 0 && left > 0;) {
            const std::size_t n = std::min<uint64_t>(left, buf.size());
            rc = skorva_load_chunk(in.get(), &digest, buf.data(), n);
            left -= n;
        }
        // The digest is complete only once every chunk has been read, so it is checked after the
        // loop and only if none failed. A mismatch is turned into skorva_short, the code the
        // whole-record reader gives for it, which keeps the two results comparable.
        if (rc == 0 && skorva_digest_check(&digest, &file.cksum) != 0)
            rc = skorva_short;
        skorva_digest_deinit(&digest);
    }
    return summary(rc, node.get(), in);
}

// The parameter is the chunk size for load_streamed. The diagnostic sink is a setting shared by
// the whole process, so TearDown puts the standard error sink back for the tests that follow.
class NodeStreamRead : public testing::TestWithParam<std::size_t> {
  protected:
    // The short-read diagnostic of the whole reader is not compared here.
    void SetUp() override { skorva_set_diagnostic_sink(nullptr, nullptr); }
    void TearDown() override { skorva_set_diagnostic_sink(skorva_diagnostic_to_stderr, nullptr); }

    void expect_same_at_every_cut(const bytes &image) {
        // The upper bound is included, so the last round reads the uncut image. The assertion ends
        // only this helper when it fails; a caller looping over nodes goes on to the next one.
        for (std::size_t k = 0; k <= image.size(); ++k)
            ASSERT_EQ(load_streamed(image, k, GetParam()), load_whole(image, k)) << "cut at " << k;
    }
};

TEST_P(NodeStreamRead, EveryKindAtEveryCut) {
    for (const node_ptr &node : one_of_each())
        expect_same_at_every_cut(stored_node(node.get()));
}

TEST_P(NodeStreamRead, ContentsThatDifferFromTheirDigest) {
    node_ptr node = make_regular({"f"}, bytes(3000, 0x5A), sha256);
    bytes image = stored_node(node.get());
    // Flips one bit of the last content byte, 0x5A to 0x5B, after the digest was stored. The
    // length still agrees, so only the digest can reveal the change.
    image[image.size() - 1] ^= 1;
    // Checked on its own first, because the comparison at every cut would also hold if both
    // readers accepted the damaged image.
    EXPECT_EQ(load_whole(image, image.size()).result, skorva_short);
    expect_same_at_every_cut(image);
}

TEST_P(NodeStreamRead, AChecksumTagAbove3) {
    node_ptr node = make_regular({"f"}, bytes(40, 1), md5);
    bytes image = stored_node(node.get());
    // Counts back from the end: 40 content bytes, then the 16 bytes of an MD5 sum and the one tag
    // byte before them. The assertion below confirms that position before the byte is overwritten.
    const std::size_t tag_at = image.size() - 40 - 17;
    ASSERT_EQ(image[tag_at], md5);
    image[tag_at] = 4;
    EXPECT_EQ(load_whole(image, image.size()).result, skorva_short);
    expect_same_at_every_cut(image);
}

INSTANTIATE_TEST_SUITE_P(Chunks, NodeStreamRead,
                         testing::Values(std::size_t{1}, std::size_t{4096}, std::size_t{1} << 20,
                                         skorva_test::unlimited),
                         [](const testing::TestParamInfo<std::size_t> &info) {
                             return info.param == 1            ? std::string("Byte")
                                    : info.param == 4096       ? std::string("FourKiB")
                                    : info.param == (1u << 20) ? std::string("OneMiB")
                                                               : std::string("Whole");
                         });

// A source over memory that gives at most `limit` bytes, in reads of at most
// `step` bytes each call: a reader that asks again after a short count would
// be taken for one that trusts a count below what it asked.
struct memory_source {
    const bytes &image;
    std::size_t limit;
    std::size_t at = 0;
    std::size_t calls = 0;

    static std::size_t read(void *context, void *buffer, std::size_t n) {
        auto *self = static_cast<memory_source *>(context);
        ++self->calls;
        const std::size_t end = std::min(self->limit, self->image.size());
        // The position never passes end, so the subtraction cannot wrap. With a limit of 10, a
        // position of 8 and a request for 4, it gives 2 bytes, and 0 on the next call.
        const std::size_t got = std::min(n, end - self->at);
        std::memcpy(buffer, self->image.data() + self->at, got);
        self->at += got;
        return got;
    }
};

TEST(NodeStream, AHeadFromASourceIsTheHeadFromAStreamAtEveryCut) {
    skorva_set_diagnostic_sink(nullptr, nullptr);
    for (const node_ptr &node : one_of_each()) {
        const bytes image = stored_node(node.get());
        // The cuts run on past the head into the contents. There both readers must succeed and
        // have consumed the head alone, which the consumed counts compare.
        for (std::size_t k = 0; k <= image.size(); ++k) {
            mem_stream in = mem_stream::reader(image, k);
            node_ptr from_stream = empty_node();
            const reading expected =
                summary(skorva_load_node_head(in.get(), from_stream.get()), from_stream.get(), in);

            memory_source source{image, k};
            const skorva_source read{memory_source::read, &source};
            node_ptr from_source = empty_node();
            reading got;
            got.result = skorva_load_node_head_from(&read, from_source.get());
            // Filled in by hand, as summary takes its consumed count from a mem_stream. The fields
            // stay at their defaults after a failure, just as summary leaves them.
            if (got.result == 0) {
                got.name = name_of(from_source->name);
                got.kind = from_source->filetype.tag;
                got.mode = from_source->mode.val;
                got.len = got.kind == regular ? from_source->filetype.file.len.val : 0;
                got.consumed = source.at;
            }
            ASSERT_EQ(got, expected) << "kind " << node->filetype.tag << ", cut at " << k;
        }
    }
    skorva_set_diagnostic_sink(skorva_diagnostic_to_stderr, nullptr);
}

TEST(NodeStream, TheHeadReaderLeavesTheStreamAtTheFirstContentByte) {
    node_ptr node = make_regular({"abc"}, {'x', 'y', 'z'}, sha1);
    const bytes image = stored_node(node.get());
    mem_stream in = mem_stream::reader(image);
    node_ptr back = empty_node();
    ASSERT_EQ(skorva_load_node_head(in.get(), back.get()), 0);
    EXPECT_EQ(in.delivered(), image.size() - 3);
    EXPECT_EQ(back->filetype.file.cksum.tag, sha1);
    EXPECT_EQ(
        std::memcmp(back->filetype.file.cksum.sum.sha1, node->filetype.file.cksum.sum.sha1, 20), 0);
    // Reading on from the same stream shows that the next byte is content, not just that the count
    // was right.
    EXPECT_EQ(std::fgetc(in.get()), 'x');
}

TEST(NodeStream, ALengthClaimIsNeverAllocated) {
    // A head that claims 2^62 content bytes, with none behind it.
    node_ptr node = make_regular({"huge"}, {}, skip);
    // The length is raised only after the node was built with no contents and no digest to match,
    // so the head can be stored without 2^62 bytes existing anywhere.
    node->filetype.file.len.val = uint64_t{1} << 62;
    mem_stream out = mem_stream::writer();
    ASSERT_EQ(skorva_store_node_head(out.get(), node.get()), 0);

    mem_stream in = mem_stream::reader(out.written());
    node_ptr back = empty_node();
    // Opened after the stream and the node are made, so that their own allocations are not
    // counted.
    alloc_window window;
    ASSERT_EQ(skorva_load_node_head(in.get(), back.get()), 0);
    EXPECT_EQ(back->filetype.file.len.val, uint64_t{1} << 62);
    EXPECT_EQ(window.stats().calls, 1u) << "only the name is allocated";
}

TEST(NodeStream, AFailedNameAllocationFailsTheHeadAsItFailsTheWholeRecord) {
    node_ptr node = make_link({"name"}, softlink, "target");
    const bytes image = stored_node(node.get());
    // A softlink holds two strings, its name and its target, and no contents follow its head, so
    // both readers have the same work to do. Each round makes a different one of the two
    // allocations fail.
    for (std::size_t k = 1; k <= 2; ++k) {
        mem_stream whole_in = mem_stream::reader(image), head_in = mem_stream::reader(image);
        node_ptr whole = empty_node(), head = empty_node();
        int whole_rc, head_rc;
        {
            // Each window has a scope of its own, so the count starts afresh for each reader and
            // covers nothing but its call.
            alloc_window window(k);
            whole_rc = skorva_load_node(whole_in.get(), whole.get());
        }
        {
            alloc_window window(k);
            head_rc = skorva_load_node_head(head_in.get(), head.get());
        }
        EXPECT_EQ(whole_rc, skorva_no_memory) << "allocation " << k;
        EXPECT_EQ(head_rc, whole_rc) << "allocation " << k;
    }
}

// The one diagnostic ------------------------------------------------------------

struct captured {
    std::vector<std::string> texts;
    std::vector<std::pair<uint64_t, uint64_t>> counts;
};

void capture(const skorva_diagnostic *d, void *context) {
    auto *c = static_cast<captured *>(context);
    c->texts.emplace_back(d->text);
    c->counts.emplace_back(d->length, d->expected);
}

// A payload that claims 10 content bytes and holds 3.
bytes short_payload() {
    skorva_file file{};
    uint8_t data[10] = {};
    file.data = data;
    file.len.val = 10;
    skorva_init_cksum(&file, skip);
    mem_stream out = mem_stream::writer();
    EXPECT_EQ(skorva_store_file(out.get(), &file), 0);
    bytes image = out.written();
    // Drops 7 of the 10 content bytes while the stored length still says 10, which gives the 3 and
    // 10 that the diagnostic tests expect.
    image.resize(image.size() - 7);
    return image;
}

int load_short_payload() {
    mem_stream in = mem_stream::reader(short_payload());
    skorva_file file{};
    return skorva_load_file(in.get(), &file);
}

TEST(Diagnostic, GoesToTheCallersSinkWithItsTextAndCounts) {
    captured c;
    skorva_set_diagnostic_sink(capture, &c);
    skorva_test::stderr_capture err;
    EXPECT_EQ(load_short_payload(), skorva_short);
    EXPECT_EQ(err.text(), "");
    // The sink holds the address of the local c, so it is replaced before the first assertion that
    // could leave the test early. Otherwise a later diagnostic would be written into an object
    // that no longer exists.
    skorva_set_diagnostic_sink(skorva_diagnostic_to_stderr, nullptr);
    ASSERT_EQ(c.texts.size(), 1u);
    EXPECT_EQ(c.texts[0], "Error reading file:\n    length: 3\n    expected: 10\n");
    EXPECT_EQ(c.counts[0], std::make_pair(uint64_t{3}, uint64_t{10}));
}

TEST(Diagnostic, ANullSinkSilencesItAndTheDefaultPrintsIt) {
    skorva_set_diagnostic_sink(nullptr, nullptr);
    {
        // This capture ends with its block, before the default sink is set and a second capture
        // begins, so each text belongs to one setting alone.
        skorva_test::stderr_capture err;
        EXPECT_EQ(load_short_payload(), skorva_short);
        EXPECT_EQ(err.text(), "");
    }
    skorva_set_diagnostic_sink(skorva_diagnostic_to_stderr, nullptr);
    skorva_test::stderr_capture err;
    EXPECT_EQ(load_short_payload(), skorva_short);
    EXPECT_EQ(err.text(), "Error reading file:\n    length: 3\n    expected: 10\n");
}

} // namespace
