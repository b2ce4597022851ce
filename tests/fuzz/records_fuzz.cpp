// The small readers, and the incremental digest, on arbitrary bytes. The
// first input byte picks the reader (and, for the file-type reader, the second
// one its kind); the rest is the stream. Each reader's result and what it leaves in its record are
// checked against the bytes, and every record that loads is written back and must give the bytes it
// was read from.
#include <md5.h>
#include <sha1.h>
#include <sha2.h>

#include <algorithm>

#include "bytes.h"
#include "digest.h"
#include "fuzz_common.h"
#include "skorva.h"

namespace {

constexpr uint8_t fill = 0xA5; // what a record holds before the reader runs

// A pointer that the readers must either keep or replace, never free.
char sentinel_byte;
char *const sentinel = &sentinel_byte;
uint8_t *const data_sentinel = reinterpret_cast<uint8_t *>(&sentinel_byte);

struct stream_bytes {
    const uint8_t *data;
    std::size_t size;
};

// `width` bytes at `record` after a read of at most `width` bytes from `in`:
// the first `got` are the stream's, the rest still hold `fill`.
void check_partial(const void *record, std::size_t width, const uint8_t *in, std::size_t got) {
    const auto *bytes = static_cast<const uint8_t *>(record);
    FUZZ_CHECK(got == 0 || std::memcmp(bytes, in, got) == 0);
    for (std::size_t i = got; i < width; i++)
        FUZZ_CHECK(bytes[i] == fill);
}

template <typename T, typename F> void integer_reader(stream_bytes s, F get) {
    fuzz::input_stream in(s.data, s.size);
    T n;
    std::memset(&n, fill, sizeof n);
    const std::size_t got = std::min(sizeof n.val, s.size);
    FUZZ_CHECK(get(in.get(), &n) == static_cast<int>(got));
    check_partial(&n.val, sizeof n.val, s.data, got);
    FUZZ_CHECK(in.offset() == got);
}

void header_reader(stream_bytes s) {
    static constexpr uint8_t signature[7] = {0x89, 's', 'k', 'o', 'r', 'v', 'a'};
    fuzz::input_stream in(s.data, s.size);
    const int expected = s.size < 7 ? 1 : std::memcmp(s.data, signature, 7) == 0 ? 0 : 2;
    FUZZ_CHECK(skorva_check_header(in.get()) == expected);
}

std::size_t digest_size(uint8_t tag) {
    static constexpr std::size_t sizes[4] = {16, 20, 32, 0};
    return sizes[tag];
}

// The checksum record at the start of `s`: the result its reader must give.
int expected_cksum(stream_bytes s) {
    if (s.size == 0)
        return 1;
    if (s.data[0] > 3)
        return 2;
    return s.size - 1 < digest_size(s.data[0]) ? 1 : 0;
}

// What the checksum reader leaves in a record that held `fill`.
void check_cksum(const skorva_cksum &c, stream_bytes s) {
    const bool tag_read = s.size > 0 && s.data[0] <= 3;
    if (!tag_read) {
        check_partial(&c, sizeof c, s.data, 0); // untouched
        return;
    }
    FUZZ_CHECK(c.tag == static_cast<skorva_algorithm>(s.data[0]));
    const std::size_t got = std::min(digest_size(s.data[0]), s.size - 1);
    check_partial(&c.sum, sizeof c.sum, s.data + 1, got);
}

void cksum_reader(stream_bytes s) {
    fuzz::input_stream in(s.data, s.size);
    skorva_cksum c;
    std::memset(&c, fill, sizeof c);
    const int rc = skorva_load_cksum(in.get(), &c);
    FUZZ_CHECK(rc == expected_cksum(s));
    check_cksum(c, s);
    if (rc == 0) {
        fuzz::output_stream out;
        FUZZ_CHECK(skorva_store_cksum(out.get(), &c) == 0);
        FUZZ_CHECK(out.bytes() == fuzz::slice(s.data, in.offset()));
    }
}

bool digest_matches(uint8_t tag, const uint8_t *contents, std::size_t len, const uint8_t *sum) {
    uint8_t got[SHA256_DIGEST_LENGTH];
    switch (tag) {
    case 0: {
        MD5_CTX ctx;
        MD5Init(&ctx);
        MD5Update(&ctx, contents, len);
        MD5Final(got, &ctx);
        break;
    }
    case 1: {
        SHA1_CTX ctx;
        SHA1Init(&ctx);
        SHA1Update(&ctx, contents, len);
        SHA1Final(got, &ctx);
        break;
    }
    case 2: {
        SHA2_CTX ctx;
        SHA256Init(&ctx);
        SHA256Update(&ctx, contents, len);
        SHA256Final(got, &ctx);
        break;
    }
    default:
        return true;
    }
    return std::memcmp(got, sum, digest_size(tag)) == 0;
}

// Checks the result `rc` of loading a file payload from `s` into `file`, which
// held `fill` and the data sentinel before.
void check_file(int rc, stream_bytes s, const skorva_file *file) {
    const std::size_t got_len = std::min<std::size_t>(8, s.size);
    check_partial(&file->len, sizeof file->len, s.data, got_len);
    if (got_len < 8) {
        FUZZ_CHECK(rc == 1);
        FUZZ_CHECK(file->data == data_sentinel);
        return;
    }
    const stream_bytes cks{s.data + 8, s.size - 8};
    check_cksum(file->cksum, cks);
    if (expected_cksum(cks) != 0) {
        FUZZ_CHECK(rc == 1);
        FUZZ_CHECK(file->data == data_sentinel);
        return;
    }
    const uint8_t tag = cks.data[0];
    const std::size_t head = 9 + digest_size(tag);
    const uint64_t len = file->len.val;
    if (len > fuzz::alloc_limit || len > s.size - head) {
        FUZZ_CHECK(rc == (len > fuzz::alloc_limit ? -1 : 1));
        FUZZ_CHECK(file->data == nullptr);
        return;
    }
    const uint8_t *contents = s.data + head;
    const bool good = digest_matches(tag, contents, len, cks.data + 1);
    FUZZ_CHECK(rc == (good ? 0 : 1));
    if (rc != 0) {
        FUZZ_CHECK(file->data == nullptr);
        return;
    }
    FUZZ_CHECK(len == 0 || (file->data != nullptr && std::memcmp(file->data, contents, len) == 0));
}

void file_reader(stream_bytes s) {
    fuzz::input_stream in(s.data, s.size);
    skorva_file file;
    std::memset(&file, fill, sizeof file);
    file.data = data_sentinel;
    const int rc = skorva_load_file(in.get(), &file);
    check_file(rc, s, &file);
    if (rc != 0)
        return;
    fuzz::output_stream out;
    FUZZ_CHECK(skorva_store_file(out.get(), &file) == 0);
    FUZZ_CHECK(out.bytes() == fuzz::slice(s.data, in.offset()));
    skorva_file_deinit(&file);
}

// Checks the result `rc` of loading a name record from `s` into `name`, which
// held `fill` in its length and the sentinel as its buffer before.
void check_filename(int rc, stream_bytes s, const skorva_filename *name) {
    if (s.size < 2) {
        FUZZ_CHECK(rc == 2);
        check_partial(&name->len, sizeof name->len, s.data, 0);
        FUZZ_CHECK(name->name == sentinel);
        return;
    }
    uint16_t count;
    std::memcpy(&count, s.data, 2);
    FUZZ_CHECK(name->len.val == count);
    if (count > s.size - 2) {
        FUZZ_CHECK(rc == 2);
        FUZZ_CHECK(name->name == sentinel); // no buffer acquired
        return;
    }
    FUZZ_CHECK(rc == 0);
    FUZZ_CHECK(count == 0 || (name->name != sentinel && name->name != nullptr &&
                              std::memcmp(name->name, s.data + 2, count) == 0));
}

void filename_reader(stream_bytes s) {
    fuzz::input_stream in(s.data, s.size);
    skorva_filename name;
    std::memset(&name.len, fill, sizeof name.len);
    name.name = sentinel;
    const int rc = skorva_load_filename(in.get(), &name);
    check_filename(rc, s, &name);
    if (rc != 0)
        return;
    FUZZ_CHECK(in.offset() == 2u + name.len.val);
    fuzz::output_stream out;
    FUZZ_CHECK(skorva_store_filename(out.get(), &name) == 0);
    FUZZ_CHECK(out.bytes() == fuzz::slice(s.data, in.offset()));
    if (name.name != sentinel)
        skorva_filename_deinit(&name);
}

// Checks the result `rc` of loading a device record from `s` into `dev`, which
// held `fill` before: the members hold whatever bytes arrived.
void check_device(int rc, stream_bytes s, const skorva_device *dev) {
    FUZZ_CHECK(rc == (s.size >= 8 ? 0 : 1));
    const std::size_t got = std::min<std::size_t>(s.size, 8);
    check_partial(&dev->major, 4, s.data, std::min<std::size_t>(got, 4));
    check_partial(&dev->minor, 4, s.data + std::min<std::size_t>(got, 4), got > 4 ? got - 4 : 0);
}

void device_reader(stream_bytes s) {
    fuzz::input_stream in(s.data, s.size);
    skorva_device dev;
    std::memset(&dev, fill, sizeof dev);
    const int rc = skorva_try_get_device(in.get(), &dev);
    check_device(rc, s, &dev);
    if (rc != 0)
        return;
    fuzz::output_stream out;
    FUZZ_CHECK(skorva_try_put_device(out.get(), &dev) == 0);
    FUZZ_CHECK(out.bytes() == fuzz::slice(s.data, 8));
}

// The file-type reader with a kind from the input, 0 to 255: a kind above 7
// reads nothing and leaves the record alone; any other sets the tag and gives
// the payload reader's result unchanged.
void filetype_reader(stream_bytes s) {
    if (s.size == 0)
        return;
    const auto kind = static_cast<skorva_filetype>(s.data[0]);
    const stream_bytes rest{s.data + 1, s.size - 1};
    fuzz::input_stream in(rest.data, rest.size);
    skorva_ftype ft;
    std::memset(&ft, fill, sizeof ft);
    if (kind == regular)
        ft.file.data = data_sentinel;
    if (kind == hardlink || kind == softlink)
        ft.target.name = sentinel;

    const int rc = skorva_load_filetype(in.get(), kind, &ft);
    if (kind > reserved) {
        FUZZ_CHECK(rc == 0);
        FUZZ_CHECK(in.offset() == 0);
        check_partial(&ft, sizeof ft, nullptr, 0);
        return;
    }
    FUZZ_CHECK(ft.tag == kind);
    switch (kind) {
    case regular:
        check_file(rc, rest, &ft.file);
        break;
    case hardlink:
    case softlink:
        check_filename(rc, rest, &ft.target);
        break;
    case character:
    case block:
        check_device(rc, rest, &ft.dev);
        break;
    default:
        FUZZ_CHECK(rc == 0);
        FUZZ_CHECK(in.offset() == 0);
        break;
    }
    if (rc != 0)
        return;

    fuzz::output_stream out;
    FUZZ_CHECK(skorva_store_filetype(out.get(), &ft) == 0);
    std::vector<uint8_t> image = out.bytes();
    FUZZ_CHECK(!image.empty() && image[0] == kind);
    image.erase(image.begin());
    FUZZ_CHECK(image == fuzz::slice(rest.data, in.offset()));
    if (kind == regular)
        skorva_file_deinit(&ft.file);
    if ((kind == hardlink || kind == softlink) && ft.target.name != sentinel)
        skorva_filename_deinit(&ft.target);
}

// The incremental digest: the first byte picks the algorithm, the second the
// chunk size; the rest is fed in chunks and must digest as libmd digests it.
void incremental_digest(stream_bytes s) {
    if (s.size < 2)
        return;
    const uint8_t tag = s.data[0] % 3;
    const std::size_t chunk = 1 + s.data[1];
    const uint8_t *contents = s.data + 2;
    const std::size_t len = s.size - 2;
    skorva_digest digest{};
    FUZZ_CHECK(skorva_digest_start(&digest, static_cast<skorva_algorithm>(tag)) == 0);
    for (std::size_t at = 0; at < len; at += chunk)
        skorva_digest_update(&digest, contents + at, std::min(chunk, len - at));
    skorva_cksum c;
    skorva_digest_finish(&digest, &c);
    skorva_digest_deinit(&digest);
    FUZZ_CHECK(c.tag == tag);
    FUZZ_CHECK(digest_matches(tag, contents, len, c.sum.sha256));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    if (size == 0)
        return 0;
    const stream_bytes s{data + 1, size - 1};
    switch (data[0] % 10) {
    case 0:
        integer_reader<u16>(s, try_get_u16);
        break;
    case 1:
        integer_reader<u32>(s, try_get_u32);
        break;
    case 2:
        integer_reader<u64>(s, try_get_u64);
        break;
    case 3:
        header_reader(s);
        break;
    case 4:
        cksum_reader(s);
        break;
    case 5:
        file_reader(s);
        break;
    case 6:
        filename_reader(s);
        break;
    case 7:
        device_reader(s);
        break;
    case 8:
        filetype_reader(s);
        break;
    case 9:
        incremental_digest(s);
        break;
    }
    return 0;
}
