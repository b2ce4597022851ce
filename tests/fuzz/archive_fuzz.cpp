// The archive reader on arbitrary bytes: the signature, then node records
// until one fails or the end node (kind reserved, empty name) arrives.
//
// Each result is checked against a small independent decoder of the record
// layout below, and every node that loads is written back and must give the
// very bytes it was read from. Every node is released, whatever happened.
#include <md5.h>
#include <sha1.h>
#include <sha2.h>

#include <algorithm>
#include <vector>

#include "digest.h"
#include "fuzz_common.h"
#include "skorva.h"

namespace {

constexpr uint8_t signature[7] = {0x89, 's', 'k', 'o', 'r', 'v', 'a'};

// What the reader must answer for the record at the decoder's position.
struct expected {
    int result;           // 0, 1, 2, or -1 for contents above the allocation limit
    std::size_t end;      // on success, where the record ends
    skorva_filetype kind; // on success
    std::size_t name_len; // on success
    uint16_t mode;        // on success
};

// The node's mode for a mode word. With bit 15, mode bits 0040, 0100 and 0200
// stand in bits 12 to 14; without it (an earlier writer) they are lost, and
// the mode carries bit 15 to say so.
uint16_t mode_of_word(uint64_t word) {
    if ((word & 0x8000) == 0)
        return static_cast<uint16_t>((word & 0x7F1F) | 0x8000);
    return static_cast<uint16_t>((word & 0x0F1F) | ((word >> 12) & 7) << 5);
}

class decoder {
  public:
    decoder(const uint8_t *data, std::size_t size) : data_(data), size_(size) {}

    std::size_t pos() const { return pos_; }
    void seek(std::size_t pos) { pos_ = pos; }

    int header() {
        if (!take(7))
            return 1;
        return std::memcmp(data_ + pos_ - 7, signature, 7) == 0 ? 0 : 2;
    }

    // name (2 + n), uid 4, gid 4, mtime 8, mode word 2, kind byte, payload.
    expected node() {
        expected e{2, 0, regular, 0, 0};
        uint64_t n;
        if (!integer(2, &n) || !take(n))
            return e;
        e.name_len = n;
        uint64_t word;
        if (!take(16) || !integer(2, &word))
            return e;
        const auto kind = static_cast<skorva_filetype>((word >> 5) & 7);
        uint64_t stored;
        if (!integer(1, &stored))
            return {1, 0, regular, 0, 0};
        if (stored != kind)
            return e;
        e.kind = kind;
        e.mode = mode_of_word(word);
        switch (kind) {
        case regular:
            e.result = payload();
            break;
        case hardlink:
        case softlink:
            e.result = integer(2, &n) && take(n) ? 0 : 2;
            break;
        case character:
        case block:
            e.result = take(8) ? 0 : 1;
            break;
        default:
            e.result = 0;
            break;
        }
        e.end = pos_;
        return e;
    }

  private:
    bool take(uint64_t n) {
        if (n > size_ - pos_)
            return false;
        pos_ += n;
        return true;
    }

    bool integer(std::size_t width, uint64_t *value) {
        if (!take(width))
            return false;
        *value = 0;
        std::memcpy(value, data_ + pos_ - width, width); // little-endian host
        return true;
    }

    // len 8, checksum tag and digest, contents; the digest must match. A
    // length above the allocation limit is refused before any content is read.
    int payload() {
        uint64_t len, tag;
        if (!integer(8, &len) || !integer(1, &tag) || tag > 3)
            return 1;
        static constexpr std::size_t digest_size[4] = {16, 20, 32, 0};
        const std::size_t at = pos_;
        if (!take(digest_size[tag]))
            return 1;
        if (len > fuzz::alloc_limit)
            return -1;
        if (len > size_ - pos_)
            return 1;
        const uint8_t *contents = data_ + pos_;
        take(len);
        return digest_matches(tag, contents, len, data_ + at) ? 0 : 1;
    }

    static bool digest_matches(uint64_t tag, const uint8_t *contents, std::size_t len,
                               const uint8_t *stored) {
        uint8_t sum[SHA256_DIGEST_LENGTH];
        switch (tag) {
        case md5: {
            MD5_CTX ctx;
            MD5Init(&ctx);
            MD5Update(&ctx, contents, len);
            MD5Final(sum, &ctx);
            return std::memcmp(sum, stored, MD5_DIGEST_LENGTH) == 0;
        }
        case sha1: {
            SHA1_CTX ctx;
            SHA1Init(&ctx);
            SHA1Update(&ctx, contents, len);
            SHA1Final(sum, &ctx);
            return std::memcmp(sum, stored, SHA1_DIGEST_LENGTH) == 0;
        }
        case sha256: {
            SHA2_CTX ctx;
            SHA256Init(&ctx);
            SHA256Update(&ctx, contents, len);
            SHA256Final(sum, &ctx);
            return std::memcmp(sum, stored, SHA256_DIGEST_LENGTH) == 0;
        }
        default:
            return true;
        }
    }

    const uint8_t *data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// What a node that loaded must look like in memory.
void check_loaded(const skorva_node *node, const expected &e) {
    FUZZ_CHECK(node->filetype.tag == e.kind);
    FUZZ_CHECK(node->name.len.val == e.name_len);
    FUZZ_CHECK(e.name_len == 0 || node->name.name != nullptr);
    FUZZ_CHECK(node->mode.val == e.mode);
    if (e.kind == regular) {
        const skorva_file &file = node->filetype.file;
        FUZZ_CHECK(file.len.val == 0 || file.data != nullptr);
        FUZZ_CHECK(skorva_validate_cksum(&file) == 0);
    }
    if (e.kind == hardlink || e.kind == softlink) {
        const skorva_filename &target = node->filetype.target;
        FUZZ_CHECK(target.len.val == 0 || target.name != nullptr);
    }
}

// The same record read as a head and then its contents in chunks of `chunk`
// bytes: the reader's result, with contents that fail their digest as 1.
int load_streamed(const uint8_t *data, std::size_t size, std::size_t chunk, std::size_t *used) {
    fuzz::input_stream in(data, size);
    auto *node = static_cast<skorva_node *>(std::calloc(1, sizeof(skorva_node)));
    FUZZ_CHECK(node != nullptr);
    int rc = skorva_load_node_head(in.get(), node);
    if (rc == 0 && node->filetype.tag == regular) {
        const skorva_file &file = node->filetype.file;
        FUZZ_CHECK(file.data == nullptr);
        skorva_digest digest{};
        FUZZ_CHECK(skorva_digest_start(&digest, file.cksum.tag) == 0);
        std::vector<uint8_t> buf(chunk);
        for (uint64_t left = file.len.val; rc == 0 && left > 0;) {
            const std::size_t n = std::min<uint64_t>(left, chunk);
            rc = skorva_load_chunk(in.get(), &digest, buf.data(), n);
            left -= n;
        }
        if (rc == 0 && skorva_digest_check(&digest, &file.cksum) != 0)
            rc = 1;
        skorva_digest_deinit(&digest);
    }
    *used = in.offset();
    skorva_node_deinit(node);
    return rc;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    fuzz::input_stream in(data, size);
    decoder model(data, size);

    const int header = skorva_check_header(in.get());
    FUZZ_CHECK(header == model.header());
    if (header != 0)
        return 0;

    for (;;) {
        const std::size_t start = in.offset();
        FUZZ_CHECK(start == model.pos());
        const expected e = model.node();

        auto *node = static_cast<skorva_node *>(std::calloc(1, sizeof(skorva_node)));
        FUZZ_CHECK(node != nullptr);
        const int rc = skorva_load_node(in.get(), node);
        FUZZ_CHECK(rc == e.result);

        // Streamed, a length claim is no allocation: it is read as it comes.
        std::size_t used = 0;
        const std::size_t chunk = 1 + (start * 131 + size) % 4096;
        const int streamed = load_streamed(data + start, size - start, chunk, &used);
        FUZZ_CHECK(streamed == (e.result == -1 ? 1 : e.result));
        FUZZ_CHECK(streamed != 0 || used == e.end - start);
        if (rc != 0) {
            skorva_node_deinit(node); // releases what the reader kept
            return 0;
        }

        check_loaded(node, e);
        FUZZ_CHECK(in.offset() == e.end);
        fuzz::output_stream out;
        FUZZ_CHECK(skorva_store_node(out.get(), node) == 0);
        FUZZ_CHECK(out.bytes() == fuzz::slice(data + start, e.end - start));

        const bool end_node = skorva_is_end_node(node);
        skorva_node_deinit(node);
        if (end_node)
            return 0;
        model.seek(e.end);
    }
}
