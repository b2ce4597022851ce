// The checksum record: golden images, cut points, tags that name no
// algorithm, and the digests against published test vectors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "digest.h"
#include "fault.h"
#include "skorva.h"

namespace {

using namespace skorva_test;

// The sizes are written out here and not taken from skorva_digest_size, so that
// ExportedSizesAreTheRecordsDigestBytes compares two separate tables. The default covers skip and
// values that are no algorithm. Both give 0, which makes a skip image one tag byte and leaves the
// loops and compares over the digest with nothing to do.
std::size_t digest_size(skorva_algorithm a) {
    switch (a) {
    case md5:
        return 16;
    case sha1:
        return 20;
    case sha256:
        return 32;
    default:
        return 0;
    }
}

// Used for trace text alone. A value outside the four falls out of the switch and gives "?".
const char *algorithm_name(skorva_algorithm a) {
    switch (a) {
    case md5:
        return "md5";
    case sha1:
        return "sha1";
    case sha256:
        return "sha256";
    case skip:
        return "skip";
    }
    return "?";
}

// A record on the heap, exactly its own size, so that AddressSanitizer sees any
// access past it.
struct heap_cksum {
    // The deleter has to be std::free because the record comes from malloc, not new.
    std::unique_ptr<skorva_cksum, decltype(&std::free)> p{
        static_cast<skorva_cksum *>(std::malloc(sizeof(skorva_cksum))), &std::free};
    // Every byte gets the fill, padding included, so a byte written later shows up against a
    // snapshot from image().
    explicit heap_cksum(uint8_t fill) { std::memset(p.get(), fill, sizeof(skorva_cksum)); }
    skorva_cksum *get() const { return p.get(); }
    // Copies the raw record, padding included. Tests take one copy before a call and compare it
    // with another after, to show that the call wrote nothing at all.
    bytes image() const {
        auto *b = reinterpret_cast<const uint8_t *>(p.get());
        return bytes(b, b + sizeof(skorva_cksum));
    }
};

// Tag then sum bytes 0, 1, 2, ...
skorva_cksum counting_record(skorva_algorithm a) {
    skorva_cksum c;
    // Bytes past the digest keep 0xee, which the counting pattern never reaches. For md5 the loop
    // sets bytes 0 to 15 and leaves 16 to 31 at 0xee, so a store that wrote too much would show
    // it.
    std::memset(&c, 0xee, sizeof c);
    c.tag = a;
    for (std::size_t i = 0; i < digest_size(a); ++i)
        c.sum.sha256[i] = static_cast<uint8_t>(i);
    return c;
}

// One algorithm with the exact bytes its record has in a stream, as hex text.
struct image_case {
    skorva_algorithm algorithm;
    const char *image;
};

// The tag byte comes first, then the digest with no padding: 17 bytes for md5, 21 for sha1, 33 for
// sha256 and 1 for skip. The wider gaps only help the eye.
const image_case images[] = {
    {md5, "00  00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f"},
    {sha1, "01  00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10 11 12 13"},
    {sha256, "02  00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f"
             "    10 11 12 13 14 15 16 17 18 19 1a 1b 1c 1d 1e 1f"},
    {skip, "03"},
};

TEST(Cksum, StoreGivesImage) {
    for (const auto &c : images) {
        SCOPED_TRACE(algorithm_name(c.algorithm));
        const skorva_cksum rec = counting_record(c.algorithm);
        auto s = mem_stream::writer();
        EXPECT_EQ(skorva_store_cksum(s.get(), &rec), 0);
        // The expected text goes through hex and back through to_hex, so its spacing does not
        // matter and a failure prints two strings laid out alike.
        EXPECT_EQ(to_hex(s.written()), to_hex(hex(c.image)));
        EXPECT_EQ(s.written().size(), 1 + digest_size(c.algorithm));
    }
}

TEST(Cksum, ShortStoreAtEveryCut) {
    for (const auto &c : images) {
        const bytes image = hex(c.image);
        const skorva_cksum rec = counting_record(c.algorithm);
        // k stops one short of the whole image, since a stream that accepts all of it lets the
        // store succeed. For md5 that is k from 0 to 16; for skip only k = 0 is left.
        for (std::size_t k = 0; k < image.size(); ++k) {
            SCOPED_TRACE(std::string(algorithm_name(c.algorithm)) + " accepting " +
                         std::to_string(k));
            auto s = mem_stream::writer(k);
            EXPECT_EQ(skorva_store_cksum(s.get(), &rec), 1);
            // What was accepted before the cut stays in the stream. The caller sees 1 and a
            // partial record, and has to discard the output itself.
            EXPECT_EQ(s.written(), bytes(image.begin(), image.begin() + k));
        }
    }
}

TEST(Cksum, LoadGivesRecordAndStopsAfterIt) {
    for (const auto &c : images) {
        SCOPED_TRACE(algorithm_name(c.algorithm));
        bytes data = hex(c.image);
        // A byte that belongs to no record. Reading it back after the load shows that exactly the
        // image was consumed: for skip the data is 03 7e and the load may take only the 03.
        data.push_back(0x7e);
        auto s = mem_stream::reader(data);
        heap_cksum got(0xee);
        const skorva_cksum want = counting_record(c.algorithm);
        EXPECT_EQ(skorva_load_cksum(s.get(), got.get()), 0);
        EXPECT_EQ(got.get()->tag, c.algorithm);
        // Only the tag's own digest bytes are compared. For skip the length is 0, so memcmp has
        // nothing to look at and the tag check carries the case.
        EXPECT_EQ(std::memcmp(got.get()->sum.sha256, want.sum.sha256, digest_size(c.algorithm)), 0);
        EXPECT_EQ(std::fgetc(s.get()), 0x7e);
    }
}

TEST(Cksum, ShortLoadAtEveryCut) {
    // A stream that ends and one that fails must both be reported as 1, so the whole set of cuts
    // runs once for each.
    for (at_limit end : {at_limit::eof, at_limit::error}) {
        for (const auto &c : images) {
            const bytes image = hex(c.image);
            for (std::size_t k = 0; k < image.size(); ++k) {
                SCOPED_TRACE(std::string(algorithm_name(c.algorithm)) + " delivering " +
                             std::to_string(k));
                auto s = mem_stream::reader(image, k, end);
                heap_cksum got(0xee);
                const bytes before = got.image();
                EXPECT_EQ(skorva_load_cksum(s.get(), got.get()), 1);
                if (k == 0) {
                    EXPECT_EQ(got.image(), before) << "no tag arrived: record untouched";
                } else {
                    EXPECT_EQ(got.get()->tag, c.algorithm);
                    // The tag and the digest bytes that arrived stay in the record. With md5 and k
                    // = 5 the tag is set and digest bytes 00 to 03 are in place. A caller that
                    // gets 1 must therefore not use the record, although its tag looks valid.
                    EXPECT_EQ(std::memcmp(got.get()->sum.sha256, image.data() + 1, k - 1), 0);
                }
            }
        }
    }
}

// A tag byte that names no algorithm is a damaged record: 2, record untouched.
TEST(Cksum, LoadRefusesUnknownTag) {
    // 0x04 is the first value after skip. 0x80 and 0xff would be negative in a signed char, so
    // they catch a range check made on a signed value.
    for (uint8_t tag : {0x04, 0x05, 0x7f, 0x80, 0xff}) {
        SCOPED_TRACE(static_cast<int>(tag));
        // Enough bytes follow for the longest digest. The refusal can then come only from the tag,
        // and 2 cannot be mixed up with the 1 of a short stream.
        bytes data(1 + 32, 0x11);
        data[0] = tag;
        auto s = mem_stream::reader(data);
        heap_cksum got(0xee);
        const bytes before = got.image();
        EXPECT_EQ(skorva_load_cksum(s.get(), got.get()), 2);
        EXPECT_EQ(got.image(), before);
    }
}

// In memory, a tag outside 0 to 3 writes nothing, validates as different and
// digests nothing; none of it reaches past the record (heap records, exact
// size, for AddressSanitizer).
const uint32_t bad_tags[] = {4, 255, 256, 0x80000000u, 0xffffffffu};

// The full 32-bit tag has to be checked before it is narrowed to the one byte that is stored. 256
// cut to a byte is 0, which would go out as a valid md5 tag. The result is 1, as for a failed
// write, and not the 2 that a load gives for a bad tag.
TEST(Cksum, StoreRefusesUnknownTag) {
    for (uint32_t tag : bad_tags) {
        SCOPED_TRACE(tag);
        heap_cksum rec(0x22);
        rec.get()->tag = static_cast<skorva_algorithm>(tag);
        auto s = mem_stream::writer();
        EXPECT_EQ(skorva_store_cksum(s.get(), rec.get()), 1);
        EXPECT_TRUE(s.written().empty()) << to_hex(s.written());
    }
}

TEST(Cksum, ValidateRefusesUnknownTag) {
    uint8_t content[] = {'a', 'b', 'c'};
    for (uint32_t tag : bad_tags) {
        SCOPED_TRACE(tag);
        skorva_file f{};
        f.len.val = sizeof content;
        f.data = content;
        f.cksum.tag = static_cast<skorva_algorithm>(tag);
        // An unknown tag gives the same 2 as a digest that differs, so the caller cannot tell the
        // two apart from the result.
        EXPECT_EQ(skorva_validate_cksum(&f), 2);
    }
}

TEST(Cksum, InitWithUnknownTagSetsTagOnly) {
    uint8_t content[] = {'a', 'b', 'c'};
    for (uint32_t tag : bad_tags) {
        SCOPED_TRACE(tag);
        skorva_file f;
        // The fill comes before the length and data are set, or it would overwrite them. It leaves
        // 0x33 in the sum, where a written digest byte would show.
        std::memset(&f, 0x33, sizeof f);
        f.len.val = sizeof content;
        f.data = content;
        skorva_init_cksum(&f, static_cast<skorva_algorithm>(tag));
        // The tag is stored as given even though it names no algorithm, so a later validate of
        // this record answers 2.
        EXPECT_EQ(static_cast<uint32_t>(f.cksum.tag), tag);
        for (uint8_t b : f.cksum.sum.sha256)
            EXPECT_EQ(b, 0x33);
    }
}

// Digests ---------------------------------------------------------------------

struct vector_case {
    // The input is a std::string and not a pointer, so that its length travels with it and the
    // empty input is an ordinary case.
    skorva_algorithm algorithm;
    std::string input;
    const char *digest;
};

// These strings must stay above vectors. Objects at namespace scope in one file are initialized in
// order of definition, and vectors copies from them while it is being built.
const std::string million_a(1000000, 'a');
// 56 bytes, which is 448 bits. The padding byte and the 8-byte length no longer fit in the same
// 64-byte block (56 + 1 + 8 = 65), so the digest has to add a second one.
const std::string abc448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
const std::string digits80 =
    "12345678901234567890123456789012345678901234567890123456789012345678901234567890";

// RFC 1321 and FIPS 180 examples.
const vector_case vectors[] = {
    {md5, "", "d41d8cd98f00b204e9800998ecf8427e"},
    {md5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
    {md5, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {md5, digits80, "57edf4a22be3c955ac49da2e2107b67a"},
    {md5, million_a, "7707d6ae4e027c70eea2a935c2296f21"},
    {sha1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {sha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {sha1, abc448, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {sha1, million_a, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    {sha256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {sha256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {sha256, abc448, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {sha256, million_a, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

// Only the first 16 characters of the input are shown, so the million-byte case does not flood the
// trace. It reads: md5 of 1000000 bytes "aaaaaaaaaaaaaaaa".
std::string vector_name(const vector_case &v) {
    return std::string(algorithm_name(v.algorithm)) + " of " + std::to_string(v.input.size()) +
           " bytes \"" + v.input.substr(0, 16) + "\"";
}

// A payload record over a copy of `input` in an exact-size heap buffer (null
// for no bytes, as a loaded empty payload may have).
struct payload {
    // A second copy of the input that stays as it was when a test changes f.data.
    bytes content;
    std::unique_ptr<uint8_t, decltype(&std::free)> buf{nullptr, &std::free};
    skorva_file f{};
    explicit payload(std::string_view input) : content(input.begin(), input.end()) {
        // With no bytes buf stays null, so f holds length 0 and a null pointer, and the digest
        // calls have to accept that pair.
        if (!content.empty()) {
            buf.reset(static_cast<uint8_t *>(std::malloc(content.size())));
            std::memcpy(buf.get(), content.data(), content.size());
        }
        f.len.val = content.size();
        // f only borrows the buffer and buf frees it. Do not call skorva_file_deinit on this
        // record, or the block is freed twice.
        f.data = buf.get();
    }
};

// Reads through the sha256 member for every algorithm, because the digests share the union's
// storage from its first byte. n must not exceed 32.
bytes sum_bytes(const skorva_cksum &c, std::size_t n) {
    return bytes(c.sum.sha256, c.sum.sha256 + n);
}

TEST(Digest, PublishedVectors) {
    for (const auto &v : vectors) {
        SCOPED_TRACE(vector_name(v));
        payload p(v.input);
        skorva_init_cksum(&p.f, v.algorithm);
        EXPECT_EQ(p.f.cksum.tag, v.algorithm);
        EXPECT_EQ(to_hex(sum_bytes(p.f.cksum, digest_size(v.algorithm))), to_hex(hex(v.digest)));
        EXPECT_EQ(p.f.len.val, v.input.size());
        // The record that init filled has to validate unchanged, which ties the two functions
        // together beyond the published digest.
        EXPECT_EQ(skorva_validate_cksum(&p.f), 0);
    }
}

// A changed content byte (first, last) or digest byte (first, last) is found.
TEST(Digest, ValidateFindsEveryChange) {
    for (const auto &v : vectors) {
        SCOPED_TRACE(vector_name(v));
        payload p(v.input);
        skorva_init_cksum(&p.f, v.algorithm);
        const std::size_t n = digest_size(v.algorithm);
        // n - 1 relies on a digest that is not empty. It holds because vectors has no skip entry;
        // with skip it would wrap to a huge index.
        for (std::size_t i : {std::size_t{0}, n - 1}) {
            p.f.cksum.sum.sha256[i] ^= 0x01;
            EXPECT_EQ(skorva_validate_cksum(&p.f), 2) << "digest byte " << i;
            // The same XOR puts the byte back, so that each check sees exactly one change.
            p.f.cksum.sum.sha256[i] ^= 0x01;
        }
        // The empty input has no content byte to change, and size() - 1 would wrap.
        if (!v.input.empty()) {
            for (std::size_t i : {std::size_t{0}, v.input.size() - 1}) {
                p.f.data[i] ^= 0x80;
                EXPECT_EQ(skorva_validate_cksum(&p.f), 2) << "content byte " << i;
                p.f.data[i] ^= 0x80;
            }
        }
        // Shows that each change was undone, and so that every 2 above came from its one flipped
        // byte.
        EXPECT_EQ(skorva_validate_cksum(&p.f), 0);
    }
}

// Only the tag's own digest is compared: bytes of the union past it are free.
TEST(Digest, ValidateComparesOnlyTheTagsDigest) {
    // sha256 is left out because its digest fills all 32 bytes. For md5 bytes 16 to 31 are
    // flipped, for sha1 bytes 20 to 31.
    for (skorva_algorithm a : {md5, sha1}) {
        SCOPED_TRACE(algorithm_name(a));
        payload p("abc");
        skorva_init_cksum(&p.f, a);
        for (std::size_t i = digest_size(a); i < 32; ++i)
            p.f.cksum.sum.sha256[i] ^= 0xff;
        EXPECT_EQ(skorva_validate_cksum(&p.f), 0);
    }
}

TEST(Digest, SkipComputesNothingAndAcceptsAnything) {
    payload p("abc");
    // Filled before init, so that the check after it can tell "left alone" from "cleared".
    std::memset(&p.f.cksum.sum, 0x44, sizeof p.f.cksum.sum);
    skorva_init_cksum(&p.f, skip);
    EXPECT_EQ(p.f.cksum.tag, skip);
    for (uint8_t b : p.f.cksum.sum.sha256)
        EXPECT_EQ(b, 0x44);
    EXPECT_EQ(skorva_validate_cksum(&p.f), 0);
    p.f.data[1] = 'X';
    EXPECT_EQ(skorva_validate_cksum(&p.f), 0);
}

// A digest made for one tag does not validate under another.
TEST(Digest, TagChoosesTheAlgorithm) {
    payload p("abc");
    skorva_init_cksum(&p.f, sha256);
    // Only the tag changes; the sum still holds the sha256 digest, which starts ba 78. Validate
    // now computes md5 of "abc", which starts 90 01, and finds a difference. The sha1 digest
    // starts a9 99 and fails in the same way.
    p.f.cksum.tag = md5;
    EXPECT_EQ(skorva_validate_cksum(&p.f), 2);
    p.f.cksum.tag = sha1;
    EXPECT_EQ(skorva_validate_cksum(&p.f), 2);
}

TEST(Digest, ExportedSizesAreTheRecordsDigestBytes) {
    for (skorva_algorithm a : {md5, sha1, sha256, skip})
        EXPECT_EQ(skorva_digest_size(a), digest_size(a)) << algorithm_name(a);
    // A value that is no algorithm gives 0, just like skip, so a size of 0 does not prove that a
    // tag is valid.
    EXPECT_EQ(skorva_digest_size(static_cast<skorva_algorithm>(4)), 0u);
    EXPECT_EQ(skorva_digest_size(static_cast<skorva_algorithm>(0xffffffff)), 0u);
}

// The incremental digest -------------------------------------------------------

// The digest of `input` fed in chunks of `chunk` bytes, finished into a record.
skorva_cksum incremental(skorva_algorithm a, std::string_view input, std::size_t chunk) {
    // Zeroed before its first start. The order is then start, any number of updates, finish and
    // deinit. Finish has to come before deinit, which drops the running state.
    skorva_digest d{};
    EXPECT_EQ(skorva_digest_start(&d, a), 0);
    // The last chunk may be shorter: 14 bytes in chunks of 3 go in as 3, 3, 3, 3 and 2. An empty
    // input makes no update call, so finish directly after start must work. chunk must not be 0,
    // or the loop never advances.
    for (std::size_t at = 0; at < input.size(); at += chunk)
        skorva_digest_update(&d, input.data() + at, std::min(chunk, input.size() - at));
    skorva_cksum c;
    std::memset(&c, 0xee, sizeof c);
    skorva_digest_finish(&d, &c);
    skorva_digest_deinit(&d);
    return c;
}

TEST(IncrementalDigest, PublishedVectorsInChunksOfEverySize) {
    for (const auto &v : vectors) {
        // 1 and 3 make the digest gather partial 64-byte blocks, 64 feeds exactly one block and
        // 4096 feeds many. 1 << 20 is more than the longest input, so everything goes in at once.
        for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{64},
                                  std::size_t{4096}, std::size_t{1} << 20}) {
            SCOPED_TRACE(vector_name(v) + " in chunks of " + std::to_string(chunk));
            const skorva_cksum c = incremental(v.algorithm, v.input, chunk);
            EXPECT_EQ(c.tag, v.algorithm);
            EXPECT_EQ(to_hex(sum_bytes(c, digest_size(v.algorithm))), to_hex(hex(v.digest)));
        }
    }
}

TEST(IncrementalDigest, CheckComparesTagAndDigest) {
    payload p("the contents");
    skorva_init_cksum(&p.f, sha1);
    skorva_digest d{};
    // Each use starts the same digest again with no deinit between, so the test also needs start
    // to accept a digest that has already been checked.
    const auto check = [&](skorva_algorithm started, const skorva_cksum &against) {
        EXPECT_EQ(skorva_digest_start(&d, started), 0);
        skorva_digest_update(&d, p.f.data, p.f.len.val);
        return skorva_digest_check(&d, &against);
    };
    EXPECT_EQ(check(sha1, p.f.cksum), 0);
    skorva_cksum other = p.f.cksum;
    // The last byte of the sha1 digest, so a compare that stopped early would miss it.
    other.sum.sha1[19] ^= 1;
    EXPECT_EQ(check(sha1, other), 2) << "a digest byte differs";
    EXPECT_EQ(check(sha256, p.f.cksum), 2) << "another algorithm";
    skorva_cksum none{};
    none.tag = skip;
    EXPECT_EQ(check(skip, none), 0) << "nothing to compare";
    // Starting with skip does not get past a record that carries a digest. The tags have to agree
    // before the sums count, and skip passes only against skip.
    EXPECT_EQ(check(skip, p.f.cksum), 2) << "skip is no sha1";
    skorva_digest_deinit(&d);
}

TEST(IncrementalDigest, ARestartDropsWhatWasFedBefore) {
    skorva_digest d{};
    for (skorva_algorithm a : {md5, sha1, sha256}) {
        SCOPED_TRACE(algorithm_name(a));
        ASSERT_EQ(skorva_digest_start(&d, a), 0);
        // Never finished: the next start must throw these five bytes away, or the result would be
        // the digest of "noiseabc". The same d also moves from one algorithm to the next without a
        // deinit.
        skorva_digest_update(&d, "noise", 5);
        ASSERT_EQ(skorva_digest_start(&d, a), 0);
        skorva_digest_update(&d, "abc", 3);
        skorva_cksum c;
        skorva_digest_finish(&d, &c);
        payload p("abc");
        skorva_init_cksum(&p.f, a);
        EXPECT_EQ(to_hex(sum_bytes(c, digest_size(a))),
                  to_hex(sum_bytes(p.f.cksum, digest_size(a))));
    }
    skorva_digest_deinit(&d);
}

// A copy taken after any prefix goes on as the original would, and the two
// go on apart: each, fed the rest, gives the whole input's digest, and the
// original fed something else no longer agrees with the copy. A copy into a
// digest used before (of another algorithm) takes the source's algorithm.
TEST(IncrementalDigest, ACopyGoesOnAsTheOriginalWould) {
    const std::string input(300, 'q');
    for (skorva_algorithm a : {md5, sha1, sha256, skip}) {
        payload whole(input);
        skorva_init_cksum(&whole.f, a);
        for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{63}, std::size_t{64},
                                std::size_t{65}, std::size_t{299}, std::size_t{300}}) {
            SCOPED_TRACE(std::string(algorithm_name(a)) + " copied after " + std::to_string(cut));
            skorva_digest d{}, copy{};
            ASSERT_EQ(skorva_digest_start(&copy, a == sha256 ? md5 : sha256), 0);
            ASSERT_EQ(skorva_digest_start(&d, a), 0);
            skorva_digest_update(&d, input.data(), cut);
            ASSERT_EQ(skorva_digest_copy(&copy, &d), 0);
            skorva_digest_update(&d, "other", 5);
            skorva_digest_update(&copy, input.data() + cut, input.size() - cut);
            EXPECT_EQ(skorva_digest_check(&copy, &whole.f.cksum), 0);
            if (a != skip) {
                EXPECT_EQ(skorva_digest_check(&d, &whole.f.cksum), 2) << "the original is its own";
            }
            skorva_digest_deinit(&d);
            skorva_digest_deinit(&copy);
        }
    }
}

TEST(IncrementalDigest, AValueThatIsNoAlgorithmStartsSkip) {
    skorva_digest d{};
    // The 2 reports the bad value, yet d is left started as skip. Update and finish may still be
    // called on it, and finish then writes the tag alone.
    EXPECT_EQ(skorva_digest_start(&d, static_cast<skorva_algorithm>(4)), 2);
    skorva_digest_update(&d, "abc", 3);
    heap_cksum c(0x55);
    skorva_digest_finish(&d, c.get());
    EXPECT_EQ(c.get()->tag, skip);
    for (uint8_t b : c.get()->sum.sha256)
        EXPECT_EQ(b, 0x55) << "nothing written past the tag";
    skorva_digest_deinit(&d);
}

// Deinit, whether the digest was started or not, leaves one that holds
// nothing (a second deinit frees nothing twice) and that starts again as new.
// The blocks of the OpenSSL backend are counted in tests/inject, where
// libcrypto's allocator can be seen.
TEST(IncrementalDigest, DeinitLeavesADigestThatHoldsNothing) {
    const struct {
        const char *what;
        // How often start is called before the deinit. 0 covers a digest that was only zeroed, and
        // 2 covers a start over one that is still running, whose state must not be left behind.
        int starts;
        skorva_algorithm algorithm;
    } cases[] = {
        {"never started", 0, md5}, {"md5", 1, md5},   {"sha1", 1, sha1},
        {"sha256", 1, sha256},     {"skip", 1, skip}, {"sha256 started twice", 2, sha256},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Opened before the digest exists, so that it sees the allocations of the starts as well
        // as the releases.
        alloc_window w;
        skorva_digest d{};
        for (int i = 0; i < c.starts; i++) {
            ASSERT_EQ(skorva_digest_start(&d, c.algorithm), 0);
            skorva_digest_update(&d, "noise", 5);
        }
        skorva_digest_deinit(&d);
        // A null backend and the skip tag are the state that deinit leaves, and the second deinit
        // below has to accept it.
        EXPECT_EQ(d.backend, nullptr);
        EXPECT_EQ(d.tag, skip);
        skorva_digest_deinit(&d);
        EXPECT_EQ(w.stats().live_blocks, 0u);

        // The "abc" vectors run one after another on the digest that was just released: md5, sha1,
        // then sha256. Each finish is followed by a new start, and the one deinit after the loop
        // releases what is left.
        for (const auto &v : vectors) {
            if (v.input != "abc")
                continue;
            SCOPED_TRACE(vector_name(v));
            ASSERT_EQ(skorva_digest_start(&d, v.algorithm), 0);
            skorva_digest_update(&d, v.input.data(), v.input.size());
            skorva_cksum got;
            skorva_digest_finish(&d, &got);
            EXPECT_EQ(to_hex(sum_bytes(got, digest_size(v.algorithm))), to_hex(hex(v.digest)));
        }
        skorva_digest_deinit(&d);
        EXPECT_EQ(w.stats().live_blocks, 0u);
    }
}

TEST(IncrementalDigest, ChunksAreDigestedAsTheyPass) {
    const std::string text = "some contents that pass in chunks";
    payload p(text);
    skorva_init_cksum(&p.f, sha256);

    mem_stream out = mem_stream::writer();
    skorva_digest d{};
    ASSERT_EQ(skorva_digest_start(&d, sha256), 0);
    ASSERT_EQ(skorva_store_chunk(out.get(), &d, text.data(), 10), 0);
    // The 33 bytes of text go out as 10 and 23, and come back below as 5 and 28. The cuts differ
    // on purpose of the comparison: the digest must depend on the bytes and not on where the
    // chunks end.
    ASSERT_EQ(skorva_store_chunk(out.get(), &d, text.data() + 10, text.size() - 10), 0);
    EXPECT_EQ(skorva_digest_check(&d, &p.f.cksum), 0);
    EXPECT_EQ(out.written(), p.content);

    mem_stream in = mem_stream::reader(out.written());
    char buf[64];
    // The check above ended the first digest, so reading back needs a start of its own.
    ASSERT_EQ(skorva_digest_start(&d, sha256), 0);
    ASSERT_EQ(skorva_load_chunk(in.get(), &d, buf, 5), 0);
    // This overwrites the first 5 bytes in buf. That does no harm, since only the digest of what
    // was read is compared.
    ASSERT_EQ(skorva_load_chunk(in.get(), &d, buf, text.size() - 5), 0);
    EXPECT_EQ(skorva_digest_check(&d, &p.f.cksum), 0);
    skorva_digest_deinit(&d);
}

TEST(IncrementalDigest, ShortChunksGive1AndFeedWhatPassed) {
    skorva_digest d{};
    ASSERT_EQ(skorva_digest_start(&d, md5), 0);
    mem_stream out = mem_stream::writer(4);
    EXPECT_EQ(skorva_store_chunk(out.get(), &d, "abcdef", 6), 1);
    EXPECT_EQ(out.written(), bytes({'a', 'b', 'c', 'd'}));

    mem_stream in = mem_stream::reader(bytes({'a', 'b', 'c'}));
    char buf[8];
    // Starts over, so that the bytes of the store above do not count in the load's digest.
    ASSERT_EQ(skorva_digest_start(&d, md5), 0);
    // Eight bytes are asked for and three arrive. The result is 1, but those three are fed, so
    // finish gives the md5 of "abc". A caller that goes on after a 1 has a digest of what passed,
    // not of what it asked for.
    EXPECT_EQ(skorva_load_chunk(in.get(), &d, buf, 8), 1);
    skorva_cksum c;
    skorva_digest_finish(&d, &c);
    EXPECT_EQ(to_hex(sum_bytes(c, 16)), to_hex(hex("900150983cd24fb0d6963f7d28e17f72")));
    skorva_digest_deinit(&d);
}

} // namespace
