// The loops and flags of system calls, each once: interrupted calls retried,
// writes continued until every byte is in, random bytes, and the open of a
// file's contents that takes nothing but the regular file it expects.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "fault.h"
#include "io.h"
#include "stream.h"

namespace {

using namespace skorva_test;

TEST(Io, RetryEintrCallsAgainOnlyWhileInterrupted) {
    int calls = 0;
    // Fails twice with EINTR, then succeeds, so the result 7 must come from the third call.
    const auto interrupted_twice = [&] {
        if (++calls <= 2) {
            errno = EINTR;
            return -1;
        }
        return 7;
    };
    EXPECT_EQ(retry_eintr(interrupted_twice), 7);
    EXPECT_EQ(calls, 3);

    calls = 0;
    const auto refused = [&] {
        ++calls;
        errno = EACCES;
        return -1;
    };
    // Any other error ends the loop after one call and leaves errno for the caller to read.
    EXPECT_EQ(retry_eintr(refused), -1);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(errno, EACCES);
}

TEST(Io, WriteAllAtPutsEveryByteWhereItBelongs) {
    temp_dir dir;
    const std::string path = dir.file("f");
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // More than one call's worth, at an offset, over bytes already there.
    bytes data(2 * file_write_size + 123);
    // The i / 251 term keeps the pattern from repeating every 256 bytes: byte 0 is 0 but byte 256
    // is 1. A block written twice or at the wrong offset therefore shows in the comparison.
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (uint8_t)(i * 7 + i / 251);
    ASSERT_TRUE(write_all_at(fd, "head", 4, 0));
    // Starts inside "head", so "ad" is overwritten and only "he" remains in front of the data.
    ASSERT_TRUE(write_all_at(fd, data.data(), data.size(), 2));
    close(fd);
    bytes want = {'h', 'e'};
    want.insert(want.end(), data.begin(), data.end());
    EXPECT_EQ(read_file(path), want);
}

TEST(Io, WritesToAFileOpenForReadingFailWithErrno) {
    temp_dir dir;
    const std::string path = dir.file("ro");
    write_file(path, {});
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Cleared first, so that the EBADF seen afterwards must come from the call under test.
    errno = 0;
    EXPECT_FALSE(write_all_at(fd, "x", 1, 0));
    EXPECT_EQ(errno, EBADF);
    errno = 0;
    // This one reports failure as a count of bytes written, 0 of 1, where write_all_at returns
    // false.
    EXPECT_EQ(write_all(fd, "x", 1), 0u);
    EXPECT_EQ(errno, EBADF);
    close(fd);
}

TEST(Io, WriteAllFillsAPipeAcrossShortWrites) {
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    ASSERT_GE(fcntl(p[1], F_SETPIPE_SZ, 4096), 0);
    // The pipe takes only part at a time: the reader drains it meanwhile.
    bytes data(3 * file_write_size);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (uint8_t)(i % 253);
    bytes got;
    // The reader must run alongside the write: once the pipe is full, a blocking write waits until
    // someone drains it.
    std::thread reader([&] {
        uint8_t buf[8192];
        for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;)
            got.insert(got.end(), buf, buf + n);
    });
    EXPECT_EQ(write_all(p[1], data.data(), data.size()), data.size());
    // The reader's loop ends only when the last write end is closed, so this has to come before
    // the join. The join in turn must come before got is compared, since the thread fills it
    // without a lock.
    close(p[1]);
    reader.join();
    close(p[0]);
    EXPECT_EQ(got, data);
}

TEST(Io, ReadFullGathersShortReadsUntilTheEnd) {
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    // The bytes arrive in pieces: each read gives only what is there.
    std::thread writer([&] {
        for (const char *piece : {"ab", "cde", "f"}) {
            EXPECT_EQ(write(p[1], piece, strlen(piece)), (ssize_t)strlen(piece));
            // The pause makes it likely that the pieces are read separately; the expected results
            // hold either way.
            usleep(2000);
        }
        close(p[1]);
    });
    char buf[16] = {};
    // Four bytes take all of "ab" and part of "cde", leaving "e" in the pipe for the next call.
    EXPECT_EQ(read_full(p[0], buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "abcd");
    // Sixteen bytes are asked for, but "e" and "f" are all that is left before the writer closes
    // its end. A short count marks the end and is no error.
    EXPECT_EQ(read_full(p[0], buf, sizeof buf), 2); // the end comes first
    EXPECT_EQ(std::string(buf, 2), "ef");
    writer.join();
    close(p[0]);
    // A closed descriptor gives -1, which keeps a failure apart from the 0 of an end reached at
    // once.
    EXPECT_EQ(read_full(p[0], buf, 1), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST(Io, PreadFullReadsAtItsOffsetAndLeavesTheFilesAlone) {
    temp_dir dir;
    const std::string path = dir.file("f");
    write_file(path, {'0', '1', '2', '3', '4', '5'});
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The file holds six bytes. Ten asked for at offset 4 give the two that exist, and an offset
    // at or past the end gives 0, not an error.
    const struct {
        uint64_t at;
        size_t len;
        ssize_t got;
        const char *bytes;
    } cases[] = {
        {0, 6, 6, "012345"}, {2, 3, 3, "234"}, {4, 10, 2, "45"}, {6, 1, 0, ""}, {99, 1, 0, ""}};
    for (const auto &c : cases) {
        char buf[16] = {};
        EXPECT_EQ(pread_full(fd, buf, c.len, c.at), c.got) << c.at;
        EXPECT_EQ(std::string(buf, c.got > 0 ? (size_t)c.got : 0), c.bytes) << c.at;
    }
    // Seeking by 0 from the current place only reports the position, which must still be at the
    // start after all the reads.
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 0);
    close(fd);
}

TEST(Io, RandomBytesFillTheWholeBuffer) {
    // Two fills of 64 bytes alike, or one with a zero run of 16 at its end,
    // would mean bytes left unwritten.
    uint8_t a[64], b[64];
    // Zeroed beforehand, so that bytes the fill misses stay zero and can be noticed.
    memset(a, 0, sizeof a);
    memset(b, 0, sizeof b);
    ASSERT_TRUE(random_bytes(a, sizeof a));
    ASSERT_TRUE(random_bytes(b, sizeof b));
    EXPECT_NE(memcmp(a, b, sizeof a), 0);
    const uint8_t zeros[16] = {};
    EXPECT_NE(memcmp(a + 48, zeros, sizeof zeros), 0);
    EXPECT_NE(memcmp(b + 48, zeros, sizeof zeros), 0);
}

TEST(Io, OpenRegularTakesOnlyTheRegularFileExpected) {
    temp_dir dir;
    write_file(dir.file("file"), {'x'});
    write_file(dir.file("other"), {'y'});
    ASSERT_EQ(symlink("file", dir.file("link").c_str()), 0);
    // Nothing ever opens this fifo for writing, so an open that waited for a writer would hang the
    // test.
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir(dir.file("dir").c_str(), 0700), 0);
    struct stat file_st, other_st;
    ASSERT_EQ(stat(dir.file("file").c_str(), &file_st), 0);
    ASSERT_EQ(stat(dir.file("other").c_str(), &other_st), 0);
    const struct {
        const char *name;
        // Null accepts any regular file; otherwise the opened file must be the same object as this
        // one.
        const struct stat *expected;
        // 0 when opened, 1 when the name is not the regular file expected, 2 when the call failed
        // and errno tells why.
        int rc;
        int error; // with 2
    } cases[] = {
        {"file", nullptr, 0, 0},         {"file", &file_st, 0, 0}, {"file", &other_st, 1, 0},
        {"link", nullptr, 1, 0},         {"fifo", nullptr, 1, 0},  {"dir", nullptr, 1, 0},
        {"missing", nullptr, 2, ENOENT},
    };
    const int at = open(dir.path().c_str(), dir_open_beneath);
    ASSERT_GE(at, 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Any value but -1 will do: it shows that the call itself sets fd to -1 when it opens
        // nothing.
        int fd = 99;
        struct stat st;
        errno = 0;
        EXPECT_EQ(skorva_open_regular(at, c.name, c.expected, &fd, &st), c.rc);
        if (c.rc == 0) {
            EXPECT_GE(fd, 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ((fcntl(fd, F_GETFL) & O_ACCMODE), O_RDONLY);
            EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
            close(fd);
        } else {
            EXPECT_EQ(fd, -1);
        }
        if (c.rc == 2) {
            EXPECT_EQ(errno, c.error);
        }
    }
    close(at);
}

} // namespace
