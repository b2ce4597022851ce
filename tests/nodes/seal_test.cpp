// The seal node: which loaded nodes are seals, which are damaged ones, and
// Ed25519 signatures made with keys from `openssl genpkey` and checked by
// `openssl pkeyutl` as well as by the library.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "node_test_util.h"
#include "seal.h"

namespace {

using namespace nodes_test;
using skorva_test::mem_stream;

// An unsigned seal of a digest whose bytes are 0, 1, 2, ...
skorva_seal counting_seal() {
    skorva_seal seal{};
    seal.heads.tag = sha256;
    for (int i = 0; i < 32; ++i)
        seal.heads.sum.sha256[i] = (uint8_t)i;
    return seal;
}

bytes stored_seal(const skorva_seal &seal) {
    mem_stream out = mem_stream::writer();
    EXPECT_EQ(skorva_store_seal(out.get(), &seal), 0);
    return out.written();
}

int seal_of(const bytes &image, skorva_seal *seal) {
    mem_stream in = mem_stream::reader(image);
    node_ptr node = empty_node();
    EXPECT_EQ(skorva_load_node(in.get(), node.get()), 0);
    return skorva_seal_from_node(node.get(), seal);
}

TEST(Seal, IsWrittenAsItsLayoutSays) {
    EXPECT_EQ(skorva_test::to_hex(stored_seal(counting_seal())),
              "27 00 00 73 65 61 6c 01 02 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10 "
              "11 12 13 14 15 16 17 18 19 1a 1b 1c 1d 1e 1f 00 00 00 00 00 00 00 00 00 00 00 00 "
              "00 00 00 00 e0 00 07");
}

TEST(Seal, ReadsBackAndIsNoEndNode) {
    const bytes image = stored_seal(counting_seal());
    skorva_seal back{};
    ASSERT_EQ(seal_of(image, &back), 0);
    EXPECT_EQ(back.scheme, skorva_seal_unsigned);
    EXPECT_EQ(back.heads.tag, sha256);
    EXPECT_EQ(back.heads.sum.sha256[31], 31);
    mem_stream in = mem_stream::reader(image);
    node_ptr node = empty_node();
    ASSERT_EQ(skorva_load_node(in.get(), node.get()), 0);
    EXPECT_FALSE(skorva_is_end_node(node.get()));
}

// Each row changes one byte of the unsigned seal node (offsets in the
// record: 2 is the name's first byte).
TEST(Seal, DamagedAndForeignNodes) {
    const struct {
        const char *what;
        size_t at;
        uint8_t value;
        int result;
    } cases[] = {
        {"a name that does not start with NUL", 2, 'x', 1},
        {"another word than seal", 4, 'E', 2},
        {"version 2", 7, 2, 2},
        {"a checksum tag of MD5", 8, 0, 2},
        {"a uid", 41, 1, 2},
        {"a gid", 45, 1, 2},
        {"a time", 49, 1, 2},
        {"the word 0x80e0", 58, 0x80, 2},
    };
    const bytes good = stored_seal(counting_seal());
    for (const auto &c : cases) {
        bytes image = good;
        image[c.at] = c.value;
        skorva_seal seal{};
        EXPECT_EQ(seal_of(image, &seal), c.result) << c.what;
    }
    // A reserved node with a name of another length is no seal.
    bytes longer = good;
    longer[0] = 40;
    longer.insert(longer.begin() + 41, 0);
    skorva_seal seal{};
    EXPECT_EQ(seal_of(longer, &seal), 1);
}

// Signing ------------------------------------------------------------------------

// Run a shell command in `dir`; true when it exits 0.
bool run_in(const skorva_test::temp_dir &dir, const std::string &command) {
    const std::string line = "cd '" + dir.path().string() + "' && " + command + " 2>/dev/null";
    return std::system(line.c_str()) == 0;
}

class SealSigning : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(skorva_signing_available(), SKORVA_TEST_SIGNS == 1);
        if (!SKORVA_TEST_SIGNS)
            GTEST_SKIP() << "a build without libcrypto (SigningUnavailable tests it)";
        ASSERT_TRUE(run_in(dir_, "openssl genpkey -algorithm ed25519 -out a.pem && "
                                 "openssl pkey -in a.pem -pubout -out a.pub && "
                                 "openssl genpkey -algorithm ed25519 -out b.pem && "
                                 "openssl pkey -in b.pem -pubout -out b.pub"));
    }
    void TearDown() override {
        for (skorva_key &k : keys_)
            skorva_key_deinit(&k);
    }

    const skorva_key &key(const char *name) {
        const bytes pem = skorva_test::read_file(dir_.file(name));
        skorva_key &k = keys_[used_++];
        EXPECT_EQ(skorva_key_from_pem(pem.data(), pem.size(), &k), 0) << name;
        return k;
    }

    skorva_test::temp_dir dir_;
    skorva_key keys_[4]{};
    int used_ = 0;
};

// A build without libcrypto says so at every signing call, and never takes
// a seal for signed by anyone.
TEST(SigningUnavailable, EveryCallSaysSo) {
    if (SKORVA_TEST_SIGNS)
        GTEST_SKIP() << "a build with libcrypto (SealSigning tests it)";
    EXPECT_FALSE(skorva_signing_available());
    const char pem[] = "-----BEGIN PRIVATE KEY-----\n"
                       "MC4CAQAwBQYDK2VwBCIEIAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n"
                       "-----END PRIVATE KEY-----\n";
    skorva_key key{};
    EXPECT_EQ(skorva_key_from_pem(pem, sizeof pem - 1, &key), 1);
    key.has_private = true;
    skorva_seal seal{};
    seal.heads.tag = sha256;
    EXPECT_EQ(skorva_seal_sign(&seal, &key), 1);
    EXPECT_EQ(seal.scheme, skorva_seal_unsigned);
    seal.scheme = skorva_seal_ed25519;
    EXPECT_EQ(skorva_seal_verify(&seal, &key), skorva_signature_unavailable);
    EXPECT_EQ(skorva_seal_verify_self(&seal), skorva_signature_unavailable);
    skorva_key_deinit(&key);
}

TEST_F(SealSigning, SignedSealsCheckWithTheirKeyOnly) {
    const skorva_key &a = key("a.pem");
    const skorva_key &a_pub = key("a.pub");
    const skorva_key &b_pub = key("b.pub");
    EXPECT_TRUE(a.has_private);
    EXPECT_FALSE(a_pub.has_private);

    skorva_seal seal = counting_seal();
    EXPECT_EQ(skorva_seal_verify(&seal, &a_pub), skorva_signature_missing);
    EXPECT_EQ(skorva_seal_sign(&seal, &a_pub), 2) << "a public key cannot sign";
    ASSERT_EQ(skorva_seal_sign(&seal, &a), 0);

    // Written and read back, the seal record is 136 bytes.
    const bytes image = stored_seal(seal);
    EXPECT_EQ(image[0], 136);
    skorva_seal back{};
    ASSERT_EQ(seal_of(image, &back), 0);
    EXPECT_EQ(back.scheme, skorva_seal_ed25519);
    EXPECT_EQ(skorva_seal_verify(&back, &a_pub), skorva_signature_sound);
    EXPECT_EQ(skorva_seal_verify(&back, &a), skorva_signature_sound);
    EXPECT_EQ(skorva_seal_verify(&back, &b_pub), skorva_signature_other_key);
    EXPECT_EQ(skorva_seal_verify_self(&back), skorva_signature_sound);

    // openssl checks the signature of the record's first 39 bytes too.
    skorva_test::write_file(dir_.file("signed"), bytes(image.begin() + 2, image.begin() + 41));
    skorva_test::write_file(dir_.file("sig"), bytes(back.signature, back.signature + 64));
    EXPECT_TRUE(run_in(dir_, "openssl pkeyutl -verify -pubin -inkey a.pub -rawin -in signed "
                             "-sigfile sig"));

    // A flipped byte of the signature, or of the digest it covers, fails.
    skorva_seal flipped = back;
    flipped.signature[10] ^= 1;
    EXPECT_EQ(skorva_seal_verify(&flipped, &a_pub), skorva_signature_bad);
    EXPECT_EQ(skorva_seal_verify_self(&flipped), skorva_signature_bad);
    flipped = back;
    flipped.heads.sum.sha256[0] ^= 1;
    EXPECT_EQ(skorva_seal_verify(&flipped, &a_pub), skorva_signature_bad);
}

TEST_F(SealSigning, TextThatHoldsNoEd25519KeyIsRefused) {
    const std::string texts[] = {"", "not a key", "-----BEGIN PRIVATE KEY-----\nAAAA\n"};
    for (const std::string &text : texts) {
        skorva_key k{};
        EXPECT_EQ(skorva_key_from_pem(text.data(), text.size(), &k), 2) << text;
        skorva_key_deinit(&k);
    }
    ASSERT_TRUE(run_in(dir_, "openssl genpkey -algorithm rsa -pkeyopt rsa_keygen_bits:1024 "
                             "-out rsa.pem"));
    const bytes rsa = skorva_test::read_file(dir_.file("rsa.pem"));
    skorva_key k{};
    EXPECT_EQ(skorva_key_from_pem(rsa.data(), rsa.size(), &k), 2);
    skorva_key_deinit(&k);
}

} // namespace
