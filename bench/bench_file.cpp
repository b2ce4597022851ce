// A 64 MiB regular file through the payload record: skorva_file_init plus
// skorva_store_file, and skorva_load_file, each beside a bare baseline that
// does the same work with plain POSIX calls (read the whole file, digest it,
// write length, tag, digest and contents; or read them back and compare).
// Both sides use the same files in the page cache, so the difference is what
// the library's stdio path costs over the bare syscalls.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "baseline.h"
#include "skorva.h"

namespace {

constexpr size_t file_bytes = 64u << 20;

// Scratch files shared by every benchmark of this file: the 64 MiB input,
// an output that store benchmarks overwrite, and one stored payload per
// algorithm for the load benchmarks. Removed at exit.
struct scratch {
    std::string dir, input, output;
    scratch() {
        const char *tmp = getenv("TMPDIR");
        std::string templ =
            std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/skorva-bench-XXXXXX";
        if (mkdtemp(templ.data()) == nullptr)
            abort();
        dir = templ;
        input = dir + "/input";
        output = dir + "/output";
        std::string bytes(file_bytes, '\0');
        uint64_t x = 0x2545f4914f6cdd1du;
        for (auto &b : bytes) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            b = (char)x;
        }
        write_file(input, bytes.data(), bytes.size());
    }
    ~scratch() {
        for (uint32_t a = md5; a <= skip; a++)
            unlink(stored(skorva_algorithm(a)).c_str());
        unlink(input.c_str());
        unlink(output.c_str());
        rmdir(dir.c_str());
    }
    std::string stored(skorva_algorithm alg) const { return dir + "/stored" + std::to_string(alg); }
    static void write_file(const std::string &path, const void *p, size_t n) {
        FILE *f = fopen(path.c_str(), "w");
        if (f == nullptr || fwrite(p, 1, n, f) != n || fclose(f) != 0)
            abort();
    }
    scratch(const scratch &) = delete;
    scratch &operator=(const scratch &) = delete;
};

const scratch &files() {
    static scratch s;
    return s;
}

bool read_all(int fd, uint8_t *p, size_t n) {
    while (n > 0) {
        ssize_t got = read(fd, p, n);
        if (got <= 0)
            return false;
        p += got, n -= (size_t)got;
    }
    return true;
}

bool write_all(int fd, const void *buf, size_t n) {
    auto p = (const uint8_t *)buf;
    while (n > 0) {
        ssize_t put = write(fd, p, n);
        if (put <= 0)
            return false;
        p += put, n -= (size_t)put;
    }
    return true;
}

// The stored payload that load benchmarks read, written once by the library.
void ensure_stored(skorva_algorithm alg) {
    const std::string path = files().stored(alg);
    if (access(path.c_str(), R_OK) == 0)
        return;
    skorva_file f{};
    if (skorva_file_init(files().input.c_str(), &f, alg) != 0)
        abort();
    FILE *out = fopen(path.c_str(), "w");
    if (out == nullptr || skorva_store_file(out, &f) != 0 || fclose(out) != 0)
        abort();
    skorva_file_deinit(&f);
}

// One pass of each side; false when anything failed.
bool lib_store_once(FILE *out, skorva_algorithm alg) {
    rewind(out);
    skorva_file f{};
    const bool ok = skorva_file_init(files().input.c_str(), &f, alg) == 0 &&
                    skorva_store_file(out, &f) == 0 && fflush(out) == 0;
    skorva_file_deinit(&f);
    return ok;
}

bool bare_store_once(int out, skorva_algorithm alg) {
    lseek(out, 0, SEEK_SET);
    int in = open(files().input.c_str(), O_RDONLY);
    struct stat st;
    if (in < 0 || fstat(in, &st) != 0)
        return false;
    const uint64_t len = (uint64_t)st.st_size;
    auto *data = (uint8_t *)malloc(len);
    uint8_t rec[1 + 32];
    rec[0] = (uint8_t)alg;
    bool ok = data != nullptr && read_all(in, data, len);
    close(in);
    bare_digest(alg, data, len, rec + 1);
    ok = ok && write_all(out, &len, 8) && write_all(out, rec, 1 + skorva_digest_size(alg)) &&
         write_all(out, data, len);
    free(data);
    return ok;
}

bool lib_load_once(FILE *in) {
    rewind(in);
    skorva_file f{};
    const bool ok = skorva_load_file(in, &f) == 0;
    skorva_file_deinit(&f);
    return ok;
}

bool bare_load_once(int in, skorva_algorithm alg) {
    lseek(in, 0, SEEK_SET);
    uint64_t len = 0;
    uint8_t rec[1 + 32], got[32];
    const size_t n = skorva_digest_size(alg);
    bool ok = read_all(in, (uint8_t *)&len, 8) && read_all(in, rec, 1 + n);
    auto *data = ok ? (uint8_t *)malloc(len) : nullptr;
    ok = ok && data != nullptr && read_all(in, data, len);
    if (ok) {
        bare_digest(alg, data, len, got);
        ok = memcmp(got, rec + 1, n) == 0;
    }
    free(data);
    return ok;
}

// The streams and descriptors both sides use, opened once per benchmark.
struct endpoints {
    FILE *lib_out = fopen(files().output.c_str(), "w");
    int bare_out = open((files().output + ".bare").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    FILE *lib_in;
    int bare_in;
    explicit endpoints(skorva_algorithm alg) {
        ensure_stored(alg);
        lib_in = fopen(files().stored(alg).c_str(), "r");
        bare_in = open(files().stored(alg).c_str(), O_RDONLY);
    }
    ~endpoints() {
        fclose(lib_out);
        fclose(lib_in);
        close(bare_out);
        close(bare_in);
        unlink((files().output + ".bare").c_str());
    }
    endpoints(const endpoints &) = delete;
    endpoints &operator=(const endpoints &) = delete;
};

enum class side { library, bare, paired };

// Store (file_init + store_file) or load, by the library, bare, or both in
// one loop: then each pass is timed on its own, the order swaps every
// iteration, and the counter is library time over bare time.
template <skorva_algorithm Alg, bool Store, side Side> void file_bench(benchmark::State &state) {
    using clock = std::chrono::steady_clock;
    endpoints e(Alg);
    auto lib = [&] { return Store ? lib_store_once(e.lib_out, Alg) : lib_load_once(e.lib_in); };
    auto bare = [&] {
        return Store ? bare_store_once(e.bare_out, Alg) : bare_load_once(e.bare_in, Alg);
    };
    clock::duration lib_time{}, bare_time{};
    auto timed = [](clock::duration &sum, auto &&f) {
        const auto t0 = clock::now();
        const bool ok = f();
        sum += clock::now() - t0;
        return ok;
    };
    bool flip = false;
    for (auto _ : state) {
        bool ok;
        if (Side == side::library)
            ok = lib();
        else if (Side == side::bare)
            ok = bare();
        else if (flip)
            ok = timed(bare_time, bare) & timed(lib_time, lib);
        else
            ok = timed(lib_time, lib) & timed(bare_time, bare);
        flip = !flip;
        if (!ok)
            state.SkipWithError("a pass failed");
    }
    int64_t passes = Side == side::paired ? 2 : 1;
    if (Side == side::paired)
        state.counters["ratio"] = (double)lib_time.count() / (double)bare_time.count();
    state.SetBytesProcessed((int64_t)state.iterations() * passes * (int64_t)file_bytes);
}

} // namespace

#define SKORVA_FILE_BENCH(alg, name)                                                               \
    BENCHMARK(file_bench<alg, true, side::library>)                                                \
        ->Name("file64M/store/" name "/library")                                                   \
        ->Unit(benchmark::kMillisecond);                                                           \
    BENCHMARK(file_bench<alg, true, side::bare>)                                                   \
        ->Name("file64M/store/" name "/bare")                                                      \
        ->Unit(benchmark::kMillisecond);                                                           \
    BENCHMARK(file_bench<alg, true, side::paired>)                                                 \
        ->Name("file64M/store/" name "/paired")                                                    \
        ->Unit(benchmark::kMillisecond);                                                           \
    BENCHMARK(file_bench<alg, false, side::library>)                                               \
        ->Name("file64M/load/" name "/library")                                                    \
        ->Unit(benchmark::kMillisecond);                                                           \
    BENCHMARK(file_bench<alg, false, side::bare>)                                                  \
        ->Name("file64M/load/" name "/bare")                                                       \
        ->Unit(benchmark::kMillisecond);                                                           \
    BENCHMARK(file_bench<alg, false, side::paired>)                                                \
        ->Name("file64M/load/" name "/paired")                                                     \
        ->Unit(benchmark::kMillisecond)

SKORVA_FILE_BENCH(skip, "none");
SKORVA_FILE_BENCH(md5, "md5");
SKORVA_FILE_BENCH(sha1, "sha1");
SKORVA_FILE_BENCH(sha256, "sha256");
