// Test support: streams that fail after k bytes, an allocator that fails the
// k-th call, temporary directories and whole-file helpers.
//
// Everything lives in namespace skorva_test. The streams and the file helpers are in
// the static library `skorva_test_support`. The failing allocator is only
// available to executables made with skorva_add_alloc_test() (or given
// skorva_wrap_allocator()), see "Failing allocator" below.
#ifndef SKORVA_TEST_SUPPORT_FAULT_H
#define SKORVA_TEST_SUPPORT_FAULT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace skorva_test {

using bytes = std::vector<uint8_t>;

inline constexpr std::size_t unlimited = std::numeric_limits<std::size_t>::max();

// "2C 01 ff" -> {0x2c, 0x01, 0xff}. Spaces are ignored; anything else that is
// not a pair of hex digits aborts the test program.
bytes hex(std::string_view text);
// {0x2c, 0x01} -> "2c 01", for readable failure messages.
std::string to_hex(const bytes &data);

// Memory streams ------------------------------------------------------------

// What a reading stream does once its limit is reached.
enum class at_limit { eof, error };

// A FILE* (fopencookie, unbuffered) over memory.
//
// A writer accepts at most `limit` bytes in total: a write that crosses the
// limit is accepted up to it, and fwrite reports exactly the bytes taken;
// every later write is refused. A reader delivers at most `limit` bytes of
// `source` (and never more than `source` holds); after that each read reports
// end of stream (at_limit::eof) or a read error (at_limit::error).
//
// The stream is unbuffered, so every fread/fwrite reaches the memory at once
// and a short transfer shows in the call's own result, not at a later flush.
// The object owns the FILE*; the destructor closes it. Do not fclose it
// yourself. Seeking is not supported.
class mem_stream {
  public:
    static mem_stream writer(std::size_t limit = unlimited);
    static mem_stream reader(bytes source, std::size_t limit = unlimited,
                             at_limit end = at_limit::eof);

    mem_stream(mem_stream &&) noexcept;
    mem_stream &operator=(mem_stream &&) noexcept;
    mem_stream(const mem_stream &) = delete;
    mem_stream &operator=(const mem_stream &) = delete;
    ~mem_stream();

    FILE *get() const { return file_; }
    // Bytes a writer has accepted so far.
    const bytes &written() const;
    // Bytes a reader has delivered so far.
    std::size_t delivered() const;
    // Number of read or write callbacks that were refused (past the limit).
    std::size_t refusals() const;

    struct state;

  private:
    explicit mem_stream(std::unique_ptr<state> s);
    std::unique_ptr<state> state_;
    FILE *file_ = nullptr;
};

// Failing allocator -----------------------------------------------------------
//
// Executables made with skorva_add_alloc_test() are linked with
// -Wl,--wrap=malloc,--wrap=calloc,--wrap=realloc,--wrap=free, so every call of
// those functions made from code linked into the executable (the test's own
// objects and the static library libskorva.a) goes through the wrappers here.
// Calls made inside shared libraries (libc's fopen, libstdc++'s operator new,
// libmd) are not seen: they neither count nor fail.
//
// Caveats:
//  - Only a static `skorva` library is wrapped; the CMake function refuses a
//    shared one.
//  - In the AddressSanitizer build __real_malloc is ASan's malloc, so ASan
//    still sees every block. The wrapped executables also carry
//    __asan_default_options() = "allocator_may_return_null=1", so a request
//    too large to satisfy returns null (as glibc does) instead of aborting.
//  - The compiler may drop a malloc/free pair in test code whose result is
//    unused; tests exercise the library, which keeps its calls.

enum class fail_mode {
    once,      // only the fail_at-th call fails
    from_then, // the fail_at-th call and every later one fail
};

struct alloc_stats {
    std::size_t calls = 0;       // malloc + calloc + realloc calls since arm()
    std::size_t failures = 0;    // of those, made to return null
    std::size_t live_blocks = 0; // blocks obtained since arm() and not yet freed
    std::size_t live_bytes = 0;  // their requested sizes, summed
};

// Start a counting window: reset the counters and make the fail_at-th
// allocation call from now on return null (1 = the very next call; 0 = none
// fails, only count). Blocks obtained in the window are tracked until freed.
void alloc_arm(std::size_t fail_at = 0, fail_mode mode = fail_mode::once);
// End the window: nothing fails any more and nothing is tracked. The counters
// keep their last values.
void alloc_disarm();
// The counters of the current (or last) window.
alloc_stats alloc_current();

// arm() for the lifetime of the object, disarm() at its end.
class alloc_window {
  public:
    explicit alloc_window(std::size_t fail_at = 0, fail_mode mode = fail_mode::once) {
        alloc_arm(fail_at, mode);
    }
    ~alloc_window() { alloc_disarm(); }
    alloc_window(const alloc_window &) = delete;
    alloc_window &operator=(const alloc_window &) = delete;
    alloc_stats stats() const { return alloc_current(); }
};

// Files --------------------------------------------------------------------

// A fresh directory under $TMPDIR (or /tmp), removed with all it holds when
// the object goes away.
class temp_dir {
  public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;

    const std::filesystem::path &path() const { return path_; }
    // path() / name, as a string ready for C calls.
    std::string file(std::string_view name) const;

  private:
    std::filesystem::path path_;
};

// Replace the file at `path` with exactly `data`. Aborts on failure.
void write_file(const std::string &path, const bytes &data);
// The whole contents of the file at `path`. Aborts when it cannot be read.
bytes read_file(const std::string &path);

// The first word that `tool -- path` writes on standard output (the digest,
// for md5sum, sha1sum and sha256sum), the tool run without a shell. Empty
// when it could not be run, did not exit 0, or wrote nothing: callers fail
// then, since a check against a tool that never ran checks nothing.
std::string tool_digest(const char *tool, const std::string &path);

// Number of file descriptors this process has open (entries of /proc/self/fd),
// to show that a call closed what it opened.
std::size_t open_fd_count();

// Collects what is written to the standard error stream (file descriptor 2)
// while the object lives; text() ends the capture and returns it.
class stderr_capture {
  public:
    stderr_capture();
    ~stderr_capture();
    stderr_capture(const stderr_capture &) = delete;
    stderr_capture &operator=(const stderr_capture &) = delete;
    std::string text();

  private:
    void stop();
    int saved_fd_ = -1;
    FILE *sink_ = nullptr;
    std::string text_;
};

} // namespace skorva_test

#endif
