// The stream signature: its image, every cut point, and every byte that can
// differ.
#include <gtest/gtest.h>

#include "fault.h"
#include "skorva.h"

namespace {

using namespace skorva_test;

// The byte 0x89, then six ASCII letters (73 6b 6f 72 76 61), seven bytes in all. The expected
// prefixes and damaged copies below are cut from this one value.
const bytes signature = hex("89 73 6b 6f 72 76 61");

TEST(Header, WriteGivesSignature) {
    auto s = mem_stream::writer();
    EXPECT_EQ(skorva_try_put_header(s.get()), 0);
    EXPECT_EQ(to_hex(s.written()), to_hex(signature));
}

TEST(Header, ShortWriteAtEveryCut) {
    // The loop stops at six, since accepting seven bytes is a full write. At k = 0 the very first
    // byte is refused.
    for (std::size_t k = 0; k < signature.size(); ++k) {
        SCOPED_TRACE(k);
        auto s = mem_stream::writer(k);
        EXPECT_EQ(skorva_try_put_header(s.get()), 1);
        EXPECT_EQ(s.written(), bytes(signature.begin(), signature.begin() + k));
    }
}

TEST(Header, WriteToReadOnlyFileFails) {
    temp_dir dir;
    const std::string path = dir.file("ro");
    // Mode "r" does not create a file, so an empty one must exist before the fopen.
    write_file(path, {});
    FILE *f = std::fopen(path.c_str(), "r");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(skorva_try_put_header(f), 1);
    std::fclose(f);
    // Read after fclose, because closing would flush bytes still held in the stdio buffer.
    EXPECT_TRUE(read_file(path).empty());
}

TEST(Header, CheckAcceptsSignatureAndStopsAfterIt) {
    bytes data = signature;
    data.push_back('X');
    auto s = mem_stream::reader(data);
    EXPECT_EQ(skorva_check_header(s.get()), 0);
    EXPECT_EQ(std::fgetc(s.get()), 'X');
}

TEST(Header, ShortReadAtEveryCut) {
    // An ended stream and a read error give the same result, 1, so a caller must ask the stream
    // itself which it was.
    for (at_limit end : {at_limit::eof, at_limit::error}) {
        for (std::size_t k = 0; k < signature.size(); ++k) {
            SCOPED_TRACE(k);
            auto s = mem_stream::reader(signature, k, end);
            EXPECT_EQ(skorva_check_header(s.get()), 1);
        }
    }
}

// Any single byte that differs gives 2, and the seven bytes stay consumed.
TEST(Header, MismatchAtEveryByte) {
    for (std::size_t i = 0; i < signature.size(); ++i) {
        // The highest and the lowest bit are flipped in turn: 0x89 becomes 0x09, then 0x88.
        for (uint8_t flip : {0x80, 0x01}) {
            SCOPED_TRACE("byte " + std::to_string(i) + " xor " + std::to_string(flip));
            bytes data = signature;
            data[i] ^= flip;
            data.push_back('X');
            auto s = mem_stream::reader(data);
            EXPECT_EQ(skorva_check_header(s.get()), 2);
            EXPECT_EQ(std::fgetc(s.get()), 'X');
        }
    }
}

TEST(Header, FileRoundTrip) {
    temp_dir dir;
    const std::string path = dir.file("header");
    FILE *w = std::fopen(path.c_str(), "w");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(skorva_try_put_header(w), 0);
    // The seven bytes may sit in the stdio buffer until the close, so this must come before
    // read_file.
    std::fclose(w);
    EXPECT_EQ(read_file(path), signature);
    FILE *r = std::fopen(path.c_str(), "r");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(skorva_check_header(r), 0);
    std::fclose(r);
}

} // namespace
