// The archive writer: a file streamed into a seekable archive with its
// checksum written back comes out byte for byte as the record written whole,
// for every digest, writing goes on after it at the end, and the seal
// digests the heads as they stand once written back.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "writer.h"

namespace {

using bytes = std::vector<uint8_t>;

bytes contents_of(FILE *f) {
    fflush(f);
    bytes out;
    rewind(f);
    for (int c; (c = getc(f)) != EOF;)
        out.push_back((uint8_t)c);
    return out;
}

// A regular file node named `name` holding `data`, digested with `algorithm`.
skorva_node file_node(const char *name, const std::string &data, skorva_algorithm algorithm) {
    skorva_node node{};
    node.name.len.val = (uint16_t)strlen(name);
    node.name.name = const_cast<char *>(name);
    node.uid.val = 1000;
    node.mtime.val = 1700000000;
    node.mode.val = 0644;
    node.filetype.tag = regular;
    node.filetype.file.len.val = data.size();
    node.filetype.file.data = (uint8_t *)const_cast<char *>(data.data());
    skorva_init_cksum(&node.filetype.file, algorithm);
    return node;
}

skorva_node dir_node(const char *name) {
    skorva_node node{};
    node.name.len.val = (uint16_t)strlen(name);
    node.name.name = const_cast<char *>(name);
    node.mode.val = 0755;
    node.filetype.tag = directory;
    return node;
}

TEST(Writer, ChecksumWrittenBackGivesTheWholeRecord) {
    const std::string data = "contents of a streamed file";
    for (skorva_algorithm algorithm : {md5, sha1, sha256, skip}) {
        SCOPED_TRACE(algorithm);
        const skorva_node file = file_node("d/f", data, algorithm);
        const skorva_node dir = dir_node("d");

        // The same entries through the library's whole-record writer.
        FILE *library = tmpfile();
        ASSERT_NE(library, nullptr);
        ASSERT_EQ(skorva_try_put_header(library), 0);
        ASSERT_EQ(skorva_store_node(library, &dir), 0);
        ASSERT_EQ(skorva_store_node(library, &file), 0);
        ASSERT_EQ(skorva_store_node(library, &dir), 0);
        const bytes records = contents_of(library);
        fclose(library);

        // Whole records through the writer, then the file streamed.
        FILE *whole = tmpfile();
        FILE *streamed = tmpfile();
        ASSERT_NE(whole, nullptr);
        ASSERT_NE(streamed, nullptr);
        {
            archive_writer w(archive_output{whole, "t", {}, {}, "", "", true});
            ASSERT_TRUE(w.put_signature());
            ASSERT_TRUE(w.put_node(dir));
            ASSERT_TRUE(w.put_node(file));
            ASSERT_TRUE(w.put_node(dir));
            bool signed_it = false;
            ASSERT_TRUE(w.put_seal(&signed_it));
        }
        {
            archive_writer w(archive_output{streamed, "t", {}, {}, "", "", true});
            skorva_node head = file;
            head.filetype.file.cksum = skorva_cksum{};
            head.filetype.file.cksum.tag = algorithm; // a placeholder until the contents are in
            ASSERT_TRUE(w.put_signature());
            ASSERT_TRUE(w.put_node(dir));
            ASSERT_TRUE(w.put_head(head, true));
            ASSERT_TRUE(w.put_contents((const uint8_t *)data.data(), 10));
            ASSERT_TRUE(w.put_contents((const uint8_t *)data.data() + 10, data.size() - 10));
            ASSERT_TRUE(w.put_cksum(file.filetype.file.cksum));
            ASSERT_TRUE(w.put_node(dir)); // at the end, not over the contents
            bool signed_it = false;
            ASSERT_TRUE(w.put_seal(&signed_it));
        }
        const bytes a = contents_of(whole), b = contents_of(streamed);
        ASSERT_GT(a.size(), records.size());
        EXPECT_EQ(bytes(a.begin(), a.begin() + (long)records.size()), records);
        EXPECT_EQ(b, a) << "the seal too: the heads as written back";
        fclose(whole);
        fclose(streamed);
    }
}

} // namespace
