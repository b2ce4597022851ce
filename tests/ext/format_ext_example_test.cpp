// The extension node example of docs/format.md: an archive of one file with
// a user attribute, nanoseconds and a bound owner and group, made with the
// library, must match the dump kept beside this test and the one printed in
// the document, byte for byte, and read back as what it was made from.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "extension.h"
#include "seal.h"

namespace {

using bytes = std::vector<uint8_t>;

constexpr uint64_t example_mtime = 1700000000; // 2023-11-14 22:13:20 UTC
constexpr uint32_t example_nsec = 250000000;

struct ext_holder {
    skorva_ext ext{};
    ~ext_holder() { skorva_ext_deinit(&ext); }
};

struct writer {
    FILE *f;
    skorva_heads *heads;
};

// The archive: signature, one extension node, the file `notes.txt` ("hi\n",
// 0640, MD5) of uid and gid 1000 named `ann`, the seal.
bytes example_archive(const std::string &value = "text/plain") {
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    EXPECT_EQ(skorva_try_put_header(f), 0);
    skorva_heads heads{};
    EXPECT_EQ(skorva_heads_start(&heads), 0);
    ext_holder h;
    h.ext.nsec = example_nsec;
    EXPECT_EQ(skorva_ext_add_xattr(&h.ext, "user.mime_type", value.data(), value.size()), 0);
    const skorva_ext_binding bindings[] = {{skorva_ext_owner, 1000, "ann", 3},
                                           {skorva_ext_group, 1000, "ann", 3}};
    writer w{f, &heads};
    EXPECT_EQ(skorva_ext_encode(
                  &h.ext, bindings, 2,
                  [](void *context, const uint8_t *record, size_t n) {
                      auto *w = static_cast<writer *>(context);
                      skorva_node node;
                      skorva_ext_node(record, n, &node);
                      EXPECT_EQ(skorva_heads_add(w->heads, &node), 0);
                      return skorva_store_node(w->f, &node);
                  },
                  &w),
              0);
    uint8_t contents[] = {'h', 'i', '\n'};
    char name[] = "notes.txt";
    skorva_node file{};
    file.name = {{9}, name};
    file.uid.val = file.gid.val = 1000;
    file.mtime.val = example_mtime;
    file.mode.val = 0640;
    file.filetype.tag = regular;
    file.filetype.file.len.val = 3;
    file.filetype.file.data = contents;
    skorva_init_cksum(&file.filetype.file, md5);
    EXPECT_EQ(skorva_store_node(f, &file), 0);
    EXPECT_EQ(skorva_heads_add(&heads, &file), 0);
    skorva_seal seal;
    skorva_heads_finish(&heads, &seal);
    EXPECT_EQ(skorva_store_seal(f, &seal), 0);
    skorva_heads_deinit(&heads);
    fclose(f);
    bytes image(buf, buf + len);
    free(buf);
    return image;
}

std::string dump(const bytes &data) {
    std::string text;
    char piece[32];
    for (size_t at = 0; at < data.size(); at += 16) {
        snprintf(piece, sizeof piece, "%04zx ", at);
        text += piece;
        for (size_t i = at; i < data.size() && i < at + 16; ++i) {
            snprintf(piece, sizeof piece, " %02x", data[i]);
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

std::string dump_in_document(const std::string &doc) {
    const std::string marker = "<!-- extension example dump -->";
    const size_t at = doc.find(marker);
    if (at == std::string::npos)
        return "(no marker " + marker + ")";
    const size_t open = doc.find("```", at);
    const size_t first_line = doc.find('\n', open) + 1;
    const size_t close = doc.find("\n```", first_line);
    if (open == std::string::npos || close == std::string::npos)
        return "(no fenced block after the marker)";
    return doc.substr(first_line, close + 1 - first_line);
}

TEST(FormatExtExample, LibraryMakesExactlyTheDumpKeptHere) {
    EXPECT_EQ(dump(example_archive()), file_text(EXT_EXAMPLE_HEX));
}

TEST(FormatExtExample, DocumentShowsTheSameDump) {
    EXPECT_EQ(dump_in_document(file_text(EXT_FORMAT_DOC)), file_text(EXT_EXAMPLE_HEX));
}

// The seal's verdict on `image`: every head fed as a reader feeds it.
int seal_verdict(const bytes &image) {
    FILE *in = fmemopen(const_cast<uint8_t *>(image.data()), image.size(), "rb");
    const skorva_source from{[](void *context, void *buffer, size_t n) {
                                 return fread(buffer, 1, n, static_cast<FILE *>(context));
                             },
                             in};
    skorva_heads heads{};
    int verdict = -1;
    if (skorva_check_header_from(&from) == 0 && skorva_heads_start(&heads) == 0)
        for (;;) {
            auto *node = static_cast<skorva_node *>(calloc(1, sizeof(skorva_node)));
            if (skorva_load_sealed_head(&from, node, &heads) != 0) {
                free(node);
                break;
            }
            skorva_seal seal;
            const bool end = skorva_seal_from_node(node, &seal) == 0;
            if (end)
                verdict = skorva_heads_check(&heads, &seal);
            else if (node->filetype.tag == regular)
                fseek(in, (long)node->filetype.file.len.val, SEEK_CUR);
            skorva_node_deinit(node);
            if (end)
                break;
        }
    skorva_heads_deinit(&heads);
    fclose(in);
    return verdict;
}

// The seal covers an extension node whatever its length, one as long as a
// signed seal's record (136 bytes) among them, and a flipped byte of an
// attribute value breaks it.
TEST(FormatExtExample, TheSealCoversExtensionNodesOfAnyLength) {
    // The record: 6 + 20 of bindings + 7 of nanoseconds + 3 + 15 of the
    // attribute's head and name, then the value.
    for (const std::string &value :
         {std::string(), std::string("abc"), std::string(136 - 51, 'v'), std::string(1000, 'w')}) {
        bytes image = example_archive(value);
        EXPECT_EQ(seal_verdict(image), 0) << value.size();
        if (value.empty())
            continue;
        const size_t at = 0x09 + 6 + 20 + 7 + 3 + 15;
        image[at] ^= 0x01;
        EXPECT_EQ(seal_verdict(image), 2) << value.size();
    }
}

// Read back through the reading rules: the file gets its nanoseconds and
// attribute, the ids their names, and the seal covers the extension node.
TEST(FormatExtExample, ReadsBackWithItsExtensionData) {
    const bytes image = example_archive();
    FILE *in = fmemopen(const_cast<uint8_t *>(image.data()), image.size(), "rb");
    const skorva_source from{[](void *context, void *buffer, size_t n) {
                                 return fread(buffer, 1, n, static_cast<FILE *>(context));
                             },
                             in};
    ASSERT_EQ(skorva_check_header_from(&from), 0);
    skorva_heads heads{};
    ASSERT_EQ(skorva_heads_start(&heads), 0);
    skorva_ext_reader *r = skorva_ext_reader_new();
    ext_holder h;
    std::vector<std::string> names;
    for (;;) {
        skorva_node *loaded = static_cast<skorva_node *>(calloc(1, sizeof(skorva_node)));
        skorva_node &node = *loaded;
        ASSERT_EQ(skorva_load_sealed_head(&from, &node, &heads), 0);
        const char *why = nullptr;
        skorva_seal seal;
        if (skorva_is_ext_node(&node)) {
            EXPECT_EQ(skorva_ext_reader_feed(r, &node, &why), skorva_ext_ok);
        } else if (skorva_seal_from_node(&node, &seal) == 0) {
            EXPECT_EQ(skorva_ext_reader_end(r, &why), skorva_ext_ok);
            EXPECT_EQ(skorva_heads_check(&heads, &seal), 0);
            skorva_node_deinit(loaded);
            break;
        } else {
            EXPECT_EQ(skorva_ext_reader_take(r, &node, &h.ext, &why), skorva_ext_ok);
            names.emplace_back(node.name.name, node.name.len.val);
            char skipped[3];
            EXPECT_EQ(fread(skipped, 1, 3, in), 3u);
        }
        skorva_node_deinit(loaded);
    }
    EXPECT_EQ(names, std::vector<std::string>{"notes.txt"});
    EXPECT_EQ(h.ext.nsec, example_nsec);
    ASSERT_EQ(h.ext.count, 1u);
    EXPECT_STREQ(h.ext.attrs[0].name, "user.mime_type");
    EXPECT_EQ(std::string((const char *)h.ext.attrs[0].value, h.ext.attrs[0].len), "text/plain");
    size_t len = 0;
    const char *owner = skorva_ext_reader_owner(r, 1000, &len);
    ASSERT_NE(owner, nullptr);
    EXPECT_EQ(std::string(owner, len), "ann");
    skorva_ext_reader_free(r);
    skorva_heads_deinit(&heads);
    fclose(in);
}

} // namespace

// Print the dump, for docs/format.md and the kept copy.
int print_ext_example_dump() {
    fputs(dump(example_archive()).c_str(), stdout);
    return 0;
}
