// create when the digest backend has no memory (libcrypto's allocations fail
// on request, through its own hooks, set before it allocates anything): a
// file whose digest cannot be started, read whole or streamed, is reported
// and left out, and the archive written around it stays sound. A streamed
// file's head must not be written before its digest is there, or its
// checksum record would not be the size the head promised.
#include <openssl/crypto.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string_view>

#include "commands.h"
#include "fault.h"
#include "pipeline.h"
#include "report.h"

namespace {

std::atomic<bool> failing{false};

void *crypto_malloc(size_t n, const char *, int) {
    return failing ? nullptr : std::malloc(n);
}
void *crypto_realloc(void *p, size_t n, const char *, int) {
    return failing ? nullptr : std::realloc(p, n);
}
void crypto_free(void *p, const char *, int) {
    std::free(p);
}

// Before main: libcrypto takes new functions only before its first allocation.
const bool routed = CRYPTO_set_mem_functions(crypto_malloc, crypto_realloc, crypto_free) == 1;

bool holds(const skorva_test::bytes &data, std::string_view text) {
    return std::search(data.begin(), data.end(), text.begin(), text.end()) != data.end();
}

TEST(CreateWithoutDigestMemory, FilesAreLeftOutAndTheArchiveStaysSound) {
    ASSERT_TRUE(routed);
    skorva_test::temp_dir dir;
    ASSERT_EQ(mkdir(dir.file("t").c_str(), 0755), 0);
    // Zeros, so that no name can turn up inside the contents.
    skorva_test::write_file(dir.file("t/small"), skorva_test::bytes(1000, 0));
    skorva_test::write_file(dir.file("t/streamed"), skorva_test::bytes(stream_threshold + 4096, 0));

    create_options o;
    o.jobs = 2;
    o.directories = {dir.path()};
    o.archive = dir.file("a.skv");
    o.paths = {create_path{"t", 0}};
    // With memory first: the algorithm is fetched once and kept.
    ASSERT_EQ(run_create(o), exit_ok);
    verify_options v;
    v.archive = o.archive;
    ASSERT_EQ(run_verify(v), exit_ok);

    failing = true;
    const int status = run_create(o);
    failing = false;
    EXPECT_EQ(status, exit_data);
    EXPECT_EQ(run_verify(v), exit_ok);
    const skorva_test::bytes archive = skorva_test::read_file(o.archive);
    EXPECT_FALSE(holds(archive, "t/small"));
    EXPECT_FALSE(holds(archive, "t/streamed"));
}

} // namespace
