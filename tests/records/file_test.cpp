// The file payload record: reading a file by path, its golden image, every cut
// point on both sides, digests that differ, memory that cannot be had, and the
// short-read diagnostic.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "fault.h"
#include "skorva.h"

namespace {

using namespace skorva_test;

// Its address serves as a sentinel: a record that still holds it was not given a buffer. It is not
// from malloc, so it must never reach skorva_file_deinit.
uint8_t marker[1]; // a buffer pointer that no operation may touch

struct algo_case {
    skorva_algorithm algorithm;
    const char *name;
    const char *hello; // digest of "hello"
    const char *empty; // digest of no bytes
};

// The order matters. Tests below use algos[0] as md5 with tag byte 0 and algos[2] as sha256 with
// tag byte 2.
const algo_case algos[] = {
    {md5, "md5", "5d41402abc4b2a76b9719d911017c592", "d41d8cd98f00b204e9800998ecf8427e"},
    {sha1, "sha1", "aaf4c61ddcc5e8a2dabede0f3b482cd9aea9434d",
     "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {sha256, "sha256", "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824",
     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {skip, "skip", "", ""},
};

const bytes hello = hex("68 65 6c 6c 6f");

// Length (host order), tag byte, digest, contents.
bytes payload_image(uint64_t len, uint8_t tag, const bytes &digest, const bytes &content) {
    // len is passed apart from content so that an image can claim more than it holds. The tag is
    // always at offset 8 and the digest starts at 9. The length is copied in the machine's own
    // byte order, so 5 becomes 05 and seven 00 bytes on a little-endian machine.
    bytes out(8);
    std::memcpy(out.data(), &len, 8);
    out.push_back(tag);
    out.insert(out.end(), digest.begin(), digest.end()); // (digest may be empty)
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

skorva_file sentinel_record() {
    skorva_file f;
    // Fills the padding too, which makes a compare through record_bytes meaningful. The pointer is
    // set afterwards, so that it holds a known address.
    std::memset(&f, 0x5a, sizeof f);
    f.data = marker;
    return f;
}

// Takes in the padding and the value of the data pointer, but not the bytes it points to.
bytes record_bytes(const skorva_file &f) {
    auto *b = reinterpret_cast<const uint8_t *>(&f);
    return bytes(b, b + sizeof f);
}

// The example of the format: "hello" under md5 is these 30 bytes.
TEST(FilePayload, HelloGoldenImage) {
    temp_dir dir;
    write_file(dir.file("hello"), hello);
    skorva_file f = sentinel_record();
    ASSERT_EQ(skorva_file_init(dir.file("hello").c_str(), &f, md5), 0);
    EXPECT_EQ(f.len.val, 5u);
    EXPECT_EQ(f.cksum.tag, md5);
    ASSERT_NE(f.data, nullptr);
    EXPECT_EQ(bytes(f.data, f.data + 5), hello);
    auto s = mem_stream::writer();
    EXPECT_EQ(skorva_store_file(s.get(), &f), 0);
    // Written out by hand, so this test does not lean on payload_image as the others do. It is 8
    // bytes of length, tag 00, 16 digest bytes and the 5 letters. The length part assumes a
    // little-endian machine.
    EXPECT_EQ(to_hex(s.written()), "05 00 00 00 00 00 00 00 00 5d 41 40 2a bc 4b 2a 76 b9 71 9d "
                                   "91 10 17 c5 92 68 65 6c 6c 6f");
    skorva_file_deinit(&f);
}

TEST(FilePayload, InitStoreLoadEveryAlgorithm) {
    temp_dir dir;
    write_file(dir.file("hello"), hello);
    write_file(dir.file("empty"), {});
    for (const auto &a : algos) {
        for (bool empty : {false, true}) {
            SCOPED_TRACE(std::string(a.name) + (empty ? " empty" : " hello"));
            const bytes content = empty ? bytes{} : hello;
            const bytes digest = hex(empty ? a.empty : a.hello);
            const bytes image =
                payload_image(content.size(), static_cast<uint8_t>(a.algorithm), digest, content);

            skorva_file f = sentinel_record();
            // Spans both the record read from disk and the one loaded from the stream, so the zero
            // at the end covers the buffers of both.
            alloc_window w;
            ASSERT_EQ(
                skorva_file_init(dir.file(empty ? "empty" : "hello").c_str(), &f, a.algorithm), 0);
            EXPECT_EQ(f.len.val, content.size());
            EXPECT_EQ(f.cksum.tag, a.algorithm);
            EXPECT_EQ(bytes(f.cksum.sum.sha256, f.cksum.sum.sha256 + digest.size()), digest);
            // An empty payload may have any pointer that is not to be read, so contents are
            // compared only when there are some.
            if (!empty) {
                EXPECT_EQ(bytes(f.data, f.data + f.len.val), content);
            }

            auto s = mem_stream::writer();
            EXPECT_EQ(skorva_store_file(s.get(), &f), 0);
            EXPECT_EQ(to_hex(s.written()), to_hex(image));
            skorva_file_deinit(&f);

            // Loads from the expected image and not from what was just stored, so an error in the
            // store cannot hide the same error in the load.
            auto r = mem_stream::reader(image);
            skorva_file g = sentinel_record();
            stderr_capture err;
            EXPECT_EQ(skorva_load_file(r.get(), &g), 0);
            EXPECT_EQ(err.text(), "");
            EXPECT_EQ(g.len.val, content.size());
            EXPECT_EQ(g.cksum.tag, a.algorithm);
            EXPECT_EQ(bytes(g.cksum.sum.sha256, g.cksum.sum.sha256 + digest.size()), digest);
            if (!empty) {
                ASSERT_NE(g.data, nullptr);
                EXPECT_EQ(bytes(g.data, g.data + g.len.val), content);
            }
            // The marker is static storage, and deinit would hand it to free.
            if (empty && g.data == marker)
                g.data = nullptr; // a load of no bytes may leave the buffer pointer be
            skorva_file_deinit(&g);
            EXPECT_EQ(w.stats().live_blocks, 0u);
        }
    }
}

TEST(FilePayload, InitMissingPathLeavesRecord) {
    temp_dir dir;
    skorva_file f = sentinel_record();
    // Taken after the sentinel fill. The whole record must come back the same, which also means
    // that init may not clear it before the file is known to open.
    const bytes before = record_bytes(f);
    const std::size_t fds = open_fd_count();
    EXPECT_EQ(skorva_file_init(dir.file("absent").c_str(), &f, md5), 2);
    EXPECT_EQ(record_bytes(f), before);
    EXPECT_EQ(open_fd_count(), fds);
}

// A pipe opens but cannot be positioned at its end.
TEST(FilePayload, InitUnseekableLeavesRecordAndClosesIt) {
    temp_dir dir;
    const std::string path = dir.file("fifo");
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    int keep_open = open(path.c_str(), O_RDWR); // so that opening for reading does not wait
    ASSERT_GE(keep_open, 0);
    skorva_file f = sentinel_record();
    const bytes before = record_bytes(f);
    // Counted after keep_open was opened, so that descriptor is in both counts and only one left
    // open by init would make a difference.
    const std::size_t fds = open_fd_count();
    EXPECT_EQ(skorva_file_init(path.c_str(), &f, sha1), 2);
    EXPECT_EQ(record_bytes(f), before);
    EXPECT_EQ(open_fd_count(), fds);
    close(keep_open);
}

// A directory opens for reading too, but has no size to read.
TEST(FilePayload, InitDirectoryCannotBeMeasured) {
    temp_dir dir;
    skorva_file f = sentinel_record();
    const bytes before = record_bytes(f);
    const std::size_t fds = open_fd_count();
    // The result is 2, as for a missing path: the caller learns that the file could not be opened
    // or measured, but not which.
    EXPECT_EQ(skorva_file_init(dir.path().c_str(), &f, sha256), 2);
    EXPECT_EQ(record_bytes(f), before);
    EXPECT_EQ(open_fd_count(), fds);
}

TEST(FilePayload, InitWithoutMemory) {
    temp_dir dir;
    write_file(dir.file("hello"), hello);
    skorva_file f = sentinel_record();
    const std::size_t fds = open_fd_count();
    // Opened only once the file is written, so that the setup is not affected. From the first
    // allocation on, each one fails.
    alloc_window w(1, fail_mode::from_then);
    EXPECT_EQ(skorva_file_init(dir.file("hello").c_str(), &f, md5), -1);
    // Shows that an allocation was really refused, and that the -1 did not come from something
    // else.
    EXPECT_GE(w.stats().failures, 1u);
    // The length is stored before the buffer is asked for, so it is set even though init failed.
    // The data pointer is null and no longer the marker, which leaves deinit nothing to free.
    EXPECT_EQ(f.len.val, 5u);
    EXPECT_EQ(f.data, nullptr);
    EXPECT_EQ(w.stats().live_blocks, 0u);
    EXPECT_EQ(open_fd_count(), fds);
}

// An empty file needs no buffer: even with no memory at all it reads.
TEST(FilePayload, InitEmptyFileNeedsNoMemory) {
    temp_dir dir;
    write_file(dir.file("empty"), {});
    skorva_file f = sentinel_record();
    alloc_window w(1, fail_mode::from_then);
    EXPECT_EQ(skorva_file_init(dir.file("empty").c_str(), &f, sha256), 0);
    EXPECT_EQ(f.len.val, 0u);
    // No bytes still have a digest, and init has to store it even though it reads nothing.
    EXPECT_EQ(to_hex(bytes(f.cksum.sum.sha256, f.cksum.sum.sha256 + 32)),
              to_hex(hex(algos[2].empty)));
    // Called with no reset of the pointer first, unlike after a load of no bytes. Init therefore
    // has to replace the marker even when the file is empty.
    skorva_file_deinit(&f);
    EXPECT_EQ(w.stats().live_blocks, 0u);
}

// sysfs files claim 4096 bytes and deliver fewer: the read comes back short.
TEST(FilePayload, InitShortRead) {
    const char *path = "/sys/kernel/mm/transparent_hugepage/enabled";
    struct stat st;
    // Skips where the file is absent or reports another size, since the read might then not be
    // short.
    if (stat(path, &st) != 0 || st.st_size != 4096)
        GTEST_SKIP() << path << " is not a file that claims more than it holds here";
    skorva_file f = sentinel_record();
    const std::size_t fds = open_fd_count();
    alloc_window w;
    // A short read gives 1, apart from the 2 for a file that cannot be measured and the -1 for no
    // memory. The buffer was already taken by then, so it has to be released and the pointer
    // cleared.
    EXPECT_EQ(skorva_file_init(path, &f, md5), 1);
    EXPECT_EQ(f.data, nullptr);
    EXPECT_EQ(w.stats().live_blocks, 0u);
    EXPECT_EQ(open_fd_count(), fds);
}

// Every proper prefix of the image is all that a short stream takes.
TEST(FilePayload, ShortStoreAtEveryCut) {
    for (const auto &a : algos) {
        const bytes digest = hex(a.hello);
        const bytes image = payload_image(5, static_cast<uint8_t>(a.algorithm), digest, hello);
        // The record needs a pointer to writable bytes and hello is const. The vector owns them,
        // so this record gets no deinit.
        bytes content = hello;
        skorva_file f{};
        f.len.val = 5;
        f.cksum.tag = a.algorithm;
        // The digest is filled in from the table and not by init, so only the store is under test.
        std::copy(digest.begin(), digest.end(), f.cksum.sum.sha256);
        f.data = content.data();
        // For md5 the image has 30 bytes. k from 0 to 7 cuts the length, 8 stops before the tag, 9
        // to 24 cuts the digest and 25 to 29 the contents.
        for (std::size_t k = 0; k < image.size(); ++k) {
            SCOPED_TRACE(std::string(a.name) + " accepting " + std::to_string(k));
            auto s = mem_stream::writer(k);
            EXPECT_EQ(skorva_store_file(s.get(), &f), 1);
            EXPECT_EQ(s.written(), bytes(image.begin(), image.begin() + k));
        }
    }
}

TEST(FilePayload, StoreToReadOnlyFileFails) {
    temp_dir dir;
    const std::string path = dir.file("ro");
    write_file(path, {});
    // Open for reading only, so not even the first byte can be written. This is a real file, where
    // the cuts above use a stream made for the test.
    FILE *ro = std::fopen(path.c_str(), "r");
    ASSERT_NE(ro, nullptr);
    bytes content = hello;
    skorva_file f{};
    f.len.val = 5;
    f.cksum.tag = skip;
    f.data = content.data();
    EXPECT_EQ(skorva_store_file(ro, &f), 1);
    std::fclose(ro);
}

// The exact text the library must print, so a change of its wording has to be made here too.
// arrived counts content bytes alone, not the length, tag or digest before them.
std::string diagnostic(uint64_t arrived, uint64_t expected) {
    return "Error reading file:\n    length: " + std::to_string(arrived) +
           "\n    expected: " + std::to_string(expected) + "\n";
}

// Cut inside the length or the checksum record: 1, silent, no buffer taken.
// Cut inside the contents: 1, the diagnostic, buffer given back.
TEST(FilePayload, ShortLoadAtEveryCut) {
    for (at_limit end : {at_limit::eof, at_limit::error}) {
        for (const auto &a : algos) {
            const bytes digest = hex(a.hello);
            const bytes image = payload_image(5, static_cast<uint8_t>(a.algorithm), digest, hello);
            // Where the contents start: 8 bytes of length, 1 of tag, then the digest. For md5 that
            // is 25.
            const std::size_t head = 9 + digest.size();
            for (std::size_t k = 0; k < image.size(); ++k) {
                SCOPED_TRACE(std::string(a.name) + " delivering " + std::to_string(k) +
                             (end == at_limit::eof ? " then end" : " then error"));
                auto s = mem_stream::reader(image, k, end);
                skorva_file f = sentinel_record();
                alloc_window w;
                stderr_capture err;
                EXPECT_EQ(skorva_load_file(s.get(), &f), 1);
                const std::string text = err.text();
                EXPECT_EQ(w.stats().live_blocks, 0u);
                if (k < head) {
                    EXPECT_EQ(text, "");
                    // The pointer is still the marker, so the load may not assign data until the
                    // length and checksum record are complete.
                    EXPECT_EQ(f.data, marker) << "data untouched";
                } else {
                    // At k = head no content byte arrived, yet the buffer was already taken, so
                    // the diagnostic says 0 of 5. For md5 and k = 27 it says 2 of 5.
                    EXPECT_EQ(text, diagnostic(k - head, 5));
                    EXPECT_EQ(f.data, nullptr);
                    EXPECT_EQ(f.len.val, 5u);
                    EXPECT_EQ(f.cksum.tag, a.algorithm);
                }
            }
        }
    }
}

TEST(FilePayload, ShortContentsDiagnostic) {
    // Claims 10 bytes and holds 3. Tag 3 is skip, so the contents follow the tag directly.
    const bytes image = payload_image(10, 3, {}, hex("61 62 63"));
    auto s = mem_stream::reader(image);
    skorva_file f = sentinel_record();
    stderr_capture err;
    EXPECT_EQ(skorva_load_file(s.get(), &f), 1);
    EXPECT_EQ(err.text(), "Error reading file:\n    length: 3\n    expected: 10\n");
    EXPECT_EQ(f.data, nullptr);
}

// A length far above 2^32 that the allocator can give: the diagnostic prints
// it whole, as an unsigned number.
TEST(FilePayload, ShortContentsDiagnosticHugeLength) {
    // 5000000000 needs 33 bits. Cut to 32 it would print as 705032704.
    const bytes image = payload_image(5000000000ull, 3, {}, hex("61 62 63"));
    auto s = mem_stream::reader(image);
    skorva_file f = sentinel_record();
    stderr_capture err;
    int r = skorva_load_file(s.get(), &f);
    const std::string text = err.text();
    // Whether so large a request succeeds depends on the machine, so -1 skips the test and does
    // not fail it.
    if (r == -1)
        GTEST_SKIP() << "no 5 GB of address space for the buffer here";
    EXPECT_EQ(r, 1);
    EXPECT_EQ(text, "Error reading file:\n    length: 3\n    expected: 5000000000\n");
    EXPECT_EQ(f.data, nullptr);
}

// One changed byte, in the contents or in the digest: 1, silent, no buffer.
TEST(FilePayload, LoadDigestMismatch) {
    for (const auto &a : algos) {
        // With skip there is no digest that a changed byte could disagree with.
        if (a.algorithm == skip)
            continue;
        const bytes digest = hex(a.hello);
        const bytes image = payload_image(5, static_cast<uint8_t>(a.algorithm), digest, hello);
        const std::size_t head = 9 + digest.size();
        // The first and last digest byte, then the first and last content byte: 9, 24, 25 and 29
        // for md5. The length and the tag are left out because damage there ends in other ways.
        for (std::size_t at : {std::size_t{9}, head - 1, head, image.size() - 1}) {
            SCOPED_TRACE(std::string(a.name) + " byte " + std::to_string(at));
            bytes damaged = image;
            damaged[at] ^= 0x01;
            auto s = mem_stream::reader(damaged);
            skorva_file f = sentinel_record();
            alloc_window w;
            stderr_capture err;
            // A load reports a mismatch as 1, where skorva_validate_cksum gives 2 for it. The
            // caller of a load cannot tell damage from a short stream by the result; only the
            // diagnostic sets the two apart.
            EXPECT_EQ(skorva_load_file(s.get(), &f), 1);
            EXPECT_EQ(err.text(), "");
            // The contents were read into a buffer before the digest could be compared, so the
            // load has to free it and clear the pointer.
            EXPECT_EQ(f.data, nullptr);
            EXPECT_EQ(w.stats().live_blocks, 0u);
        }
    }
}

TEST(FilePayload, LoadSkipAcceptsAnyContents) {
    const bytes image = payload_image(4, 3, {}, hex("de ad be ef"));
    auto s = mem_stream::reader(image);
    skorva_file f = sentinel_record();
    EXPECT_EQ(skorva_load_file(s.get(), &f), 0);
    EXPECT_EQ(f.cksum.tag, skip);
    ASSERT_NE(f.data, nullptr);
    EXPECT_EQ(bytes(f.data, f.data + 4), hex("de ad be ef"));
    skorva_file_deinit(&f);
}

// A damaged tag byte makes the payload unreadable: 1, nothing taken.
TEST(FilePayload, LoadUnknownTag) {
    for (uint8_t tag : {0x04, 0xff}) {
        SCOPED_TRACE(static_cast<int>(tag));
        // Long enough for the largest digest, so that the load fails on the tag and not for lack
        // of bytes.
        bytes digest(32, 0);
        const bytes image = payload_image(5, tag, digest, hello);
        auto s = mem_stream::reader(image);
        skorva_file f = sentinel_record();
        alloc_window w;
        stderr_capture err;
        EXPECT_EQ(skorva_load_file(s.get(), &f), 1);
        EXPECT_EQ(err.text(), "");
        EXPECT_EQ(f.data, marker);
        // Not one allocation was made, so the tag has to be refused before the buffer is asked
        // for.
        EXPECT_EQ(w.stats().calls, 0u);
    }
}

TEST(FilePayload, LoadWithoutMemory) {
    const bytes image = payload_image(5, 0, hex(algos[0].hello), hello);
    auto s = mem_stream::reader(image);
    skorva_file f = sentinel_record();
    alloc_window w(1, fail_mode::from_then);
    stderr_capture err;
    // Memory that cannot be had is -1, apart from the 1 for a stream that is short or damaged.
    // Length and tag were read first and stay in the record.
    EXPECT_EQ(skorva_load_file(s.get(), &f), -1);
    EXPECT_EQ(err.text(), "");
    EXPECT_GE(w.stats().failures, 1u);
    EXPECT_EQ(f.len.val, 5u);
    EXPECT_EQ(f.cksum.tag, md5);
    EXPECT_EQ(f.data, nullptr);
    EXPECT_EQ(w.stats().live_blocks, 0u);
}

// What the library printed, without AddressSanitizer's own warning about a
// request it refused.
std::string without_sanitizer_notes(const std::string &text) {
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        // npos has to be tested before 1 is added: npos + 1 wraps to 0, and the loop would start
        // over from the beginning. A last line with no newline ends at the end of the text.
        end = end == std::string::npos ? text.size() : end + 1;
        std::string line = text.substr(at, end - at);
        // Both conditions are needed to drop a line, so anything the library itself printed stays
        // in and fails the test.
        if (!(line.starts_with("==") && line.find("failed to allocate") != std::string::npos))
            out += line;
        at = end;
    }
    return out;
}

// A length field that no allocator can satisfy.
TEST(FilePayload, LoadLengthTooLargeToAllocate) {
    // The second value is the largest a length can have. Adding even 1 to it before allocating
    // would wrap to 0 and ask for a tiny block.
    for (uint64_t len : {1ull << 62, ~0ull}) {
        SCOPED_TRACE(len);
        const bytes image = payload_image(len, 3, {}, hello);
        auto s = mem_stream::reader(image);
        skorva_file f = sentinel_record();
        stderr_capture err;
        EXPECT_EQ(skorva_load_file(s.get(), &f), -1);
        EXPECT_EQ(without_sanitizer_notes(err.text()), "");
        // The length stays in the record as it was read, so after a -1 it says nothing about data,
        // which is null.
        EXPECT_EQ(f.len.val, len);
        EXPECT_EQ(f.data, nullptr);
    }
}

// Length 0 needs no buffer: with every allocation failing it still reads.
TEST(FilePayload, LoadEmptyNeedsNoMemory) {
    for (const auto &a : algos) {
        SCOPED_TRACE(a.name);
        const bytes image = payload_image(0, static_cast<uint8_t>(a.algorithm), hex(a.empty), {});
        auto s = mem_stream::reader(image);
        skorva_file f = sentinel_record();
        alloc_window w(1, fail_mode::from_then);
        EXPECT_EQ(skorva_load_file(s.get(), &f), 0);
        EXPECT_EQ(f.len.val, 0u);
        EXPECT_EQ(f.cksum.tag, a.algorithm);
        // As above, a load of no bytes may leave the marker in place, and deinit must not be given
        // it.
        if (f.data == marker)
            f.data = nullptr;
        skorva_file_deinit(&f);
        EXPECT_EQ(w.stats().live_blocks, 0u);
    }
}

// Every allocation the load makes, made to fail in turn: -1 and nothing held.
TEST(FilePayload, LoadEveryAllocationFails) {
    const bytes image = payload_image(5, 2, hex(algos[2].hello), hello);
    // The number of allocations is measured by a load that succeeds, not written down, so the test
    // follows the library when that number changes. The inner block ends this window before the
    // failing ones are opened.
    std::size_t calls;
    {
        auto s = mem_stream::reader(image);
        skorva_file f = sentinel_record();
        alloc_window w;
        ASSERT_EQ(skorva_load_file(s.get(), &f), 0);
        calls = w.stats().calls;
        skorva_file_deinit(&f);
    }
    // With a count of 0 the loop below would not run and the test would pass without testing
    // anything.
    ASSERT_GE(calls, 1u);
    for (std::size_t k = 1; k <= calls; ++k) {
        SCOPED_TRACE(k);
        auto s = mem_stream::reader(image);
        skorva_file f = sentinel_record();
        // Fails the k-th allocation. Each round takes a new stream and a new record, so nothing
        // carries over from the one before.
        alloc_window w(k);
        EXPECT_EQ(skorva_load_file(s.get(), &f), -1);
        EXPECT_EQ(f.data, nullptr);
        EXPECT_EQ(w.stats().live_blocks, 0u);
    }
}

// Deinit gives back the one block a load took and changes nothing else in the
// record; with no buffer it frees nothing and touches nothing.
TEST(FilePayload, DeinitReleasesTheContentsAndNothingElse) {
    const bytes image = payload_image(5, 2, hex(algos[2].hello), hello);
    auto s = mem_stream::reader(image);
    skorva_file f = sentinel_record();
    alloc_window w;
    ASSERT_EQ(skorva_load_file(s.get(), &f), 0);
    ASSERT_EQ(w.stats().live_blocks, 1u);
    // The snapshot includes the data pointer, and it must be the same after deinit. The record
    // then still holds the address of the freed block, so it must not be read through or passed to
    // deinit a second time.
    const bytes loaded = record_bytes(f);
    skorva_file_deinit(&f);
    EXPECT_EQ(w.stats().live_blocks, 0u);
    EXPECT_EQ(to_hex(record_bytes(f)), to_hex(loaded));

    skorva_file none = sentinel_record();
    none.data = nullptr;
    const bytes before = record_bytes(none);
    // A copy of the counters, because the load above already made calls. Only the difference
    // across the second deinit matters.
    const alloc_stats at_start = w.stats();
    skorva_file_deinit(&none);
    EXPECT_EQ(w.stats().calls, at_start.calls);
    EXPECT_EQ(w.stats().live_blocks, 0u);
    EXPECT_EQ(to_hex(record_bytes(none)), to_hex(before));
}

} // namespace
