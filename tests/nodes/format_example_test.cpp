// The worked example of docs/format.md: a small archive made with the library
// must match, byte for byte, the dump kept beside this test and the dump
// printed in the document.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "node_test_util.h"
#include "seal.h"

namespace {

using namespace nodes_test;
using skorva_test::mem_stream;

constexpr uint64_t example_mtime = 1700000000; // 2023-11-14 22:13:20 UTC

// Four objects and the seal:
//   docs        directory, 0755
//   docs/a.txt  regular file "hi\n", 0644, MD5
//   docs/b.txt  a second name of docs/a.txt
//   latest      symbolic link to docs/a.txt
bytes example_archive() {
    mem_stream out = mem_stream::writer();
    FILE *f = out.get();
    EXPECT_EQ(skorva_try_put_header(f), 0);
    skorva_heads heads{};
    EXPECT_EQ(skorva_heads_start(&heads), 0);
    node_ptr nodes[] = {
        make_node({"docs", 1000, 1000, example_mtime, 0755}, directory),
        make_regular({"docs/a.txt", 1000, 1000, example_mtime, 0644}, {'h', 'i', '\n'}, md5),
        make_link({"docs/b.txt", 1000, 1000, example_mtime, 0644}, hardlink, "docs/a.txt"),
        make_link({"latest", 1000, 1000, example_mtime, 0777}, softlink, "docs/a.txt"),
    };
    for (const node_ptr &node : nodes) {
        EXPECT_EQ(skorva_store_node(f, node.get()), 0);
        EXPECT_EQ(skorva_heads_add(&heads, node.get()), 0);
    }
    skorva_seal seal;
    skorva_heads_finish(&heads, &seal);
    EXPECT_EQ(skorva_store_seal(f, &seal), 0);
    skorva_heads_deinit(&heads);
    return out.written();
}

// Sixteen bytes a line, each line led by its offset in hex.
std::string dump(const bytes &data) {
    std::string text;
    char piece[32];
    for (std::size_t at = 0; at < data.size(); at += 16) {
        std::snprintf(piece, sizeof piece, "%04zx ", at);
        text += piece;
        for (std::size_t i = at; i < data.size() && i < at + 16; ++i) {
            std::snprintf(piece, sizeof piece, " %02x", data[i]);
            text += piece;
        }
        text += '\n';
    }
    return text;
}

std::string file_text(const char *path) {
    std::ifstream in(path);
    EXPECT_TRUE(in) << path;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The fenced block that follows the marker line in the document.
std::string dump_in_document(const std::string &doc) {
    const std::string marker = "<!-- example archive dump -->";
    std::size_t at = doc.find(marker);
    if (at == std::string::npos)
        return "(no marker " + marker + ")";
    std::size_t open = doc.find("```", at);
    std::size_t first_line = doc.find('\n', open) + 1;
    std::size_t close = doc.find("\n```", first_line);
    if (open == std::string::npos || close == std::string::npos)
        return "(no fenced block after the marker)";
    return doc.substr(first_line, close + 1 - first_line);
}

TEST(FormatExample, LibraryMakesExactlyTheDumpKeptHere) {
    EXPECT_EQ(dump(example_archive()), file_text(NODES_EXAMPLE_HEX));
}

TEST(FormatExample, DocumentShowsTheSameDump) {
    EXPECT_EQ(dump_in_document(file_text(NODES_FORMAT_DOC)), file_text(NODES_EXAMPLE_HEX));
}

TEST(FormatExample, ReadsBackAsTheFourObjectsAndTheirSeal) {
    const bytes image = example_archive();
    const skorva_source source{[](void *context, void *buffer, std::size_t n) {
                                   return std::fread(buffer, 1, n, static_cast<FILE *>(context));
                               },
                               nullptr};
    mem_stream in = mem_stream::reader(image);
    skorva_source from{source.read, in.get()};
    ASSERT_EQ(skorva_check_header_from(&from), 0);
    skorva_heads heads{};
    ASSERT_EQ(skorva_heads_start(&heads), 0);
    const char *names[] = {"docs", "docs/a.txt", "docs/b.txt", "latest"};
    const skorva_filetype kinds[] = {directory, regular, hardlink, softlink};
    const uint16_t modes[] = {0755, 0644, 0644, 0777};
    for (int i = 0; i < 4; ++i) {
        node_ptr node = empty_node();
        ASSERT_EQ(skorva_load_sealed_head(&from, node.get(), &heads), 0) << i;
        EXPECT_EQ(name_of(node->name), names[i]);
        EXPECT_EQ(node->filetype.tag, kinds[i]);
        EXPECT_EQ(node->mode.val, modes[i]) << i;
        if (node->filetype.tag == regular) {
            char contents[3];
            ASSERT_EQ(std::fread(contents, 1, 3, in.get()), 3u);
            EXPECT_EQ(std::string(contents, 3), "hi\n");
        }
    }
    node_ptr end = empty_node();
    ASSERT_EQ(skorva_load_sealed_head(&from, end.get(), &heads), 0);
    skorva_seal seal;
    ASSERT_EQ(skorva_seal_from_node(end.get(), &seal), 0);
    EXPECT_EQ(seal.scheme, skorva_seal_unsigned);
    EXPECT_EQ(skorva_heads_check(&heads, &seal), 0);
    EXPECT_EQ(std::fgetc(in.get()), EOF);
    skorva_heads_deinit(&heads);
}

// The seal holds what sha256sum computes over the heads: the archive up to
// the seal node without the three content bytes.
TEST(FormatExample, TheSealIsTheSha256OfTheHeads) {
    const bytes image = example_archive();
    const std::size_t contents_at = 0x58, seal_at = 0xad;
    bytes heads(image.begin(), image.begin() + seal_at);
    heads.erase(heads.begin() + contents_at, heads.begin() + contents_at + 3);
    skorva_test::temp_dir dir;
    const std::string path = dir.file("heads");
    skorva_test::write_file(path, heads);
    const std::string hex = skorva_test::tool_digest("sha256sum", path);
    ASSERT_EQ(hex.size(), 64u);
    bytes stored(image.begin() + seal_at + 2 + 7, image.begin() + seal_at + 2 + 39);
    EXPECT_EQ(skorva_test::to_hex(stored), skorva_test::to_hex(skorva_test::hex(hex)));
}

// An archive in memory read through a source that shows its spans, as the
// command's input does.
struct memory_spans {
    const bytes *image;
    std::size_t at = 0;
    std::size_t mark = 0;
    static std::size_t read(void *context, void *buffer, std::size_t n) {
        auto *self = static_cast<memory_spans *>(context);
        n = std::min(n, self->image->size() - self->at);
        std::memcpy(buffer, self->image->data() + self->at, n);
        self->at += n;
        return n;
    }
    static void start(void *context) {
        auto *self = static_cast<memory_spans *>(context);
        self->mark = self->at;
    }
    static const void *since(void *context, std::size_t *len) {
        auto *self = static_cast<memory_spans *>(context);
        *len = self->at - self->mark;
        return self->image->data() + self->mark;
    }
};

// Every head loaded through spans, then the seal checked against them: 0
// when they agree, 2 when they differ; -1 when a head fails to load.
int check_through_spans(const bytes &image) {
    memory_spans memory{&image};
    const skorva_span_source source{
        {memory_spans::read, &memory}, memory_spans::start, memory_spans::since};
    if (skorva_check_header_from(&source.source) != 0)
        return -1;
    skorva_heads heads{};
    EXPECT_EQ(skorva_heads_start(&heads), 0);
    int rc = -1;
    for (;;) {
        node_ptr node = empty_node();
        if (skorva_load_sealed_head_spans(&source, node.get(), &heads) != 0)
            break;
        if (node->filetype.tag == regular)
            memory.at += node->filetype.file.len.val; // the contents are no head
        skorva_seal seal;
        if (skorva_seal_from_node(node.get(), &seal) == 0) {
            rc = skorva_heads_check(&heads, &seal);
            break;
        }
    }
    skorva_heads_deinit(&heads);
    return rc;
}

// Each head read through spans feeds the digest as the copying reader does;
// a changed head byte shows, a changed content byte does not (its digest is
// the file's to check).
TEST(FormatExample, SpansFeedTheHeadsTheSealCovers) {
    const bytes image = example_archive();
    const std::size_t contents_at = 0x58, seal_at = 0xad;
    struct {
        const char *what;
        std::size_t at; // the byte changed, or none
        int check;
    } const cases[] = {
        {"as written", image.size(), 0},
        {"a name byte of the first head", 0x07 + 2, 2},
        {"a content byte", contents_at + 1, 0},
        {"a byte of the last head before the seal", seal_at - 1, 2},
    };
    for (const auto &c : cases) {
        bytes changed = image;
        if (c.at < changed.size())
            changed[c.at] ^= 0x01;
        EXPECT_EQ(check_through_spans(changed), c.check) << c.what;
    }
}

} // namespace
