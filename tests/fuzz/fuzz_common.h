// Shared by the fuzz targets: a check that ends the run with the failed
// condition's text, and streams over the input bytes.
//
// Every target defines LLVMFuzzerTestOneInput. The same source is linked with
// libFuzzer (clang, SKORVA_FUZZ=ON) and with replay_main.cpp in every other
// build, where it replays the committed corpus and regression inputs.
#ifndef SKORVA_FUZZ_COMMON_H
#define SKORVA_FUZZ_COMMON_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace fuzz {

// Every allocation above this size fails (alloc_limit.cpp), so a length field
// that claims more gives the "no memory" result, exactly; anything smaller
// than the largest input is always granted. libFuzzer's inputs stay far below.
inline constexpr std::size_t alloc_limit = std::size_t{1} << 20;

// Reports the failed check and aborts (fuzz_common.cpp).
[[noreturn]] void check_failed(const char *file, int line, const char *condition);

} // namespace fuzz

// Not an assert: the targets must check in every build, NDEBUG or not.
#define FUZZ_CHECK(cond)                                                                           \
    do {                                                                                           \
        if (!(cond))                                                                               \
            fuzz::check_failed(__FILE__, __LINE__, #cond);                                         \
    } while (0)

namespace fuzz {

// A read-only FILE* over `size` bytes at `data`. The bytes are not copied and
// must outlive the stream. Closed at the end of the scope.
class input_stream {
  public:
    input_stream(const uint8_t *data, std::size_t size) {
        // fmemopen wants a non-null buffer even for an empty stream.
        static char empty = 0;
        void *buf = size > 0 ? const_cast<uint8_t *>(data) : static_cast<void *>(&empty);
        file_ = fmemopen(buf, size, "r");
        FUZZ_CHECK(file_ != nullptr);
    }
    ~input_stream() { std::fclose(file_); }
    input_stream(const input_stream &) = delete;
    input_stream &operator=(const input_stream &) = delete;

    FILE *get() const { return file_; }
    // Bytes consumed so far.
    std::size_t offset() const {
        long pos = std::ftell(file_);
        FUZZ_CHECK(pos >= 0);
        return static_cast<std::size_t>(pos);
    }

  private:
    FILE *file_ = nullptr;
};

// A growing in-memory FILE* for writing a record back; bytes() flushes and
// returns what was written so far.
class output_stream {
  public:
    output_stream() {
        file_ = open_memstream(&buf_, &size_);
        FUZZ_CHECK(file_ != nullptr);
    }
    ~output_stream() {
        std::fclose(file_);
        std::free(buf_);
    }
    output_stream(const output_stream &) = delete;
    output_stream &operator=(const output_stream &) = delete;

    FILE *get() const { return file_; }
    std::vector<uint8_t> bytes() {
        FUZZ_CHECK(std::fflush(file_) == 0);
        return std::vector<uint8_t>(buf_, buf_ + size_);
    }

  private:
    FILE *file_ = nullptr;
    char *buf_ = nullptr;
    std::size_t size_ = 0;
};

// The `size` bytes at `data` as a vector, to compare with a record written back.
inline std::vector<uint8_t> slice(const uint8_t *data, std::size_t size) {
    return std::vector<uint8_t>(data, data + size);
}

} // namespace fuzz

#endif
