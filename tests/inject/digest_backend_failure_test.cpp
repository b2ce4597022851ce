// The OpenSSL backend out of memory: libcrypto's allocations are routed
// through functions that fail on request and count the blocks held (set
// before libcrypto allocates anything). A digest the backend could not
// compute is no digest: the callers that read and digest a file answer "no
// memory" and leave no record behind, instead of storing a zero digest that
// no contents match. The incremental digest gives back every block it took.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "digest.h"
#include "fault.h"
#include "skorva.h"

namespace {

std::atomic<bool> failing{false};
std::atomic<long> live_blocks{0}; // libcrypto's blocks not yet freed

void *crypto_malloc(size_t n, const char *, int) {
    void *p = failing ? nullptr : std::malloc(n);
    if (p != nullptr)
        ++live_blocks;
    return p;
}
void *crypto_realloc(void *p, size_t n, const char *, int) {
    if (failing)
        return nullptr;
    void *q = std::realloc(p, n);
    if (p == nullptr && q != nullptr)
        ++live_blocks;
    else if (p != nullptr && q == nullptr && n == 0)
        --live_blocks;
    return q;
}
void crypto_free(void *p, const char *, int) {
    if (p != nullptr)
        --live_blocks;
    std::free(p);
}

// Before main: libcrypto takes new functions only before its first allocation.
const bool routed = CRYPTO_set_mem_functions(crypto_malloc, crypto_realloc, crypto_free) == 1;

// libcrypto fails every allocation while the object lives.
struct crypto_out_of_memory {
    crypto_out_of_memory() { failing = true; }
    ~crypto_out_of_memory() { failing = false; }
};

class DigestBackendFailure : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(routed);
        skorva_test::write_file(path, skorva_test::bytes(1000, 0x5a));
        // A first digest with memory: the algorithm is fetched once and kept.
        skorva_node *warm = skorva_create_node(path.c_str(), sha256, nullptr);
        ASSERT_NE(warm, nullptr);
        skorva_node_deinit(warm);
    }
    skorva_test::temp_dir dir;
    const std::string path = dir.file("f");
};

TEST_F(DigestBackendFailure, NodeCreationAnswersNoMemory) {
    crypto_out_of_memory oom;
    EXPECT_EQ(skorva_create_node(path.c_str(), sha256, nullptr), nullptr);
}

TEST_F(DigestBackendFailure, NodeFromADescriptorAnswersNoMemory) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    skorva_node *node = reinterpret_cast<skorva_node *>(1);
    {
        crypto_out_of_memory oom;
        EXPECT_EQ(skorva_create_node_fd(fd, &st, sha256, &node), -1);
    }
    EXPECT_EQ(node, nullptr);
    close(fd);
}

TEST_F(DigestBackendFailure, FilePayloadAnswersNoMemory) {
    skorva_file file{};
    {
        crypto_out_of_memory oom;
        EXPECT_EQ(skorva_file_init(path.c_str(), &file, sha256), -1);
    }
    skorva_file_deinit(&file);
}

// A started digest holds a context of libcrypto's; deinit gives back exactly
// what the starts took (the algorithm, fetched once, stays), and a digest
// never started frees nothing.
TEST_F(DigestBackendFailure, DigestGivesBackEveryBlockItTook) {
    for (skorva_algorithm a : {md5, sha1, sha256}) {
        SCOPED_TRACE(a);
        skorva_digest d{};
        // The algorithm's first use fetches it once for the process.
        ASSERT_EQ(skorva_digest_start(&d, a), 0);
        skorva_digest_deinit(&d);
        const long before = live_blocks;
        ASSERT_EQ(skorva_digest_start(&d, a), 0);
        EXPECT_GT(live_blocks, before) << "the context is libcrypto's";
        skorva_digest_update(&d, "abc", 3);
        ASSERT_EQ(skorva_digest_start(&d, a), 0);
        skorva_digest_deinit(&d);
        EXPECT_EQ(live_blocks, before);
        skorva_digest_deinit(&d);
        EXPECT_EQ(live_blocks, before);
    }
    const long before = live_blocks;
    skorva_digest never{};
    skorva_digest_deinit(&never);
    EXPECT_EQ(live_blocks, before);
}

// A copy takes a context of its own, or answers no memory and holds none;
// either way deinit leaves every block as it was, and the original goes on.
TEST_F(DigestBackendFailure, ACopyWithoutMemoryHoldsNothing) {
    skorva_digest d{}, copy{};
    ASSERT_EQ(skorva_digest_start(&d, sha256), 0);
    skorva_digest_update(&d, "ab", 2);
    const long before = live_blocks;
    {
        crypto_out_of_memory oom;
        EXPECT_EQ(skorva_digest_copy(&copy, &d), -1);
    }
    skorva_digest_deinit(&copy);
    EXPECT_EQ(live_blocks, before);
    ASSERT_EQ(skorva_digest_copy(&copy, &d), 0);
    EXPECT_GT(live_blocks, before);
    skorva_digest_update(&copy, "c", 1);
    skorva_digest_update(&d, "c", 1);
    skorva_file abc{};
    abc.data = reinterpret_cast<uint8_t *>(const_cast<char *>("abc"));
    abc.len.val = 3;
    skorva_init_cksum(&abc, sha256);
    EXPECT_EQ(skorva_digest_check(&copy, &abc.cksum), 0);
    EXPECT_EQ(skorva_digest_check(&d, &abc.cksum), 0);
    skorva_digest_deinit(&copy);
    EXPECT_EQ(live_blocks, before);
    skorva_digest_deinit(&d);
}

} // namespace
