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

#include <cstdlib>
#include <cstring>
#include <string>

#include <md5.h>
#include <sha1.h>
#include <sha2.h>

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

size_t digest_len(skorva_algorithm alg) {
    switch (alg) {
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

void bare_digest(skorva_algorithm alg, const uint8_t *p, size_t n, uint8_t *out) {
    switch (alg) {
    case md5: {
        MD5_CTX c;
        MD5Init(&c);
        MD5Update(&c, p, n);
        MD5Final(out, &c);
        break;
    }
    case sha1: {
        SHA1_CTX c;
        SHA1Init(&c);
        SHA1Update(&c, p, n);
        SHA1Final(out, &c);
        break;
    }
    case sha256: {
        SHA2_CTX c;
        SHA256Init(&c);
        SHA256Update(&c, p, n);
        SHA256Final(out, &c);
        break;
    }
    default:
        break;
    }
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

template <skorva_algorithm Alg> void lib_store(benchmark::State &state) {
    FILE *out = fopen(files().output.c_str(), "w");
    for (auto _ : state) {
        rewind(out);
        skorva_file f{};
        if (skorva_file_init(files().input.c_str(), &f, Alg) != 0 ||
            skorva_store_file(out, &f) != 0 || fflush(out) != 0)
            state.SkipWithError("store failed");
        skorva_file_deinit(&f);
    }
    fclose(out);
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)file_bytes);
}

template <skorva_algorithm Alg> void bare_store(benchmark::State &state) {
    int out = open(files().output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    for (auto _ : state) {
        lseek(out, 0, SEEK_SET);
        int in = open(files().input.c_str(), O_RDONLY);
        struct stat st;
        fstat(in, &st);
        const uint64_t len = (uint64_t)st.st_size;
        auto *data = (uint8_t *)malloc(len);
        uint8_t rec[1 + 32];
        rec[0] = (uint8_t)Alg;
        bool ok = read_all(in, data, len);
        close(in);
        bare_digest(Alg, data, len, rec + 1);
        ok = ok && write_all(out, &len, 8) && write_all(out, rec, 1 + digest_len(Alg)) &&
             write_all(out, data, len);
        if (!ok)
            state.SkipWithError("bare store failed");
        free(data);
    }
    close(out);
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)file_bytes);
}

template <skorva_algorithm Alg> void lib_load(benchmark::State &state) {
    ensure_stored(Alg);
    FILE *in = fopen(files().stored(Alg).c_str(), "r");
    for (auto _ : state) {
        rewind(in);
        skorva_file f{};
        if (skorva_load_file(in, &f) != 0)
            state.SkipWithError("load failed");
        skorva_file_deinit(&f);
    }
    fclose(in);
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)file_bytes);
}

template <skorva_algorithm Alg> void bare_load(benchmark::State &state) {
    ensure_stored(Alg);
    int in = open(files().stored(Alg).c_str(), O_RDONLY);
    for (auto _ : state) {
        lseek(in, 0, SEEK_SET);
        uint64_t len = 0;
        uint8_t rec[1 + 32], got[32];
        const size_t n = digest_len(Alg);
        bool ok = read_all(in, (uint8_t *)&len, 8) && read_all(in, rec, 1 + n);
        auto *data = (uint8_t *)malloc(len);
        ok = ok && read_all(in, data, len);
        bare_digest(Alg, data, len, got);
        if (!ok || memcmp(got, rec + 1, n) != 0)
            state.SkipWithError("bare load failed");
        free(data);
    }
    close(in);
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)file_bytes);
}

} // namespace

BENCHMARK(lib_store<skip>)->Name("file64M/store/none/library")->Unit(benchmark::kMillisecond);
BENCHMARK(bare_store<skip>)->Name("file64M/store/none/bare")->Unit(benchmark::kMillisecond);
BENCHMARK(lib_store<md5>)->Name("file64M/store/md5/library")->Unit(benchmark::kMillisecond);
BENCHMARK(bare_store<md5>)->Name("file64M/store/md5/bare")->Unit(benchmark::kMillisecond);
BENCHMARK(lib_store<sha1>)->Name("file64M/store/sha1/library")->Unit(benchmark::kMillisecond);
BENCHMARK(bare_store<sha1>)->Name("file64M/store/sha1/bare")->Unit(benchmark::kMillisecond);
BENCHMARK(lib_store<sha256>)->Name("file64M/store/sha256/library")->Unit(benchmark::kMillisecond);
BENCHMARK(bare_store<sha256>)->Name("file64M/store/sha256/bare")->Unit(benchmark::kMillisecond);
BENCHMARK(lib_load<skip>)->Name("file64M/load/none/library")->Unit(benchmark::kMillisecond);
BENCHMARK(bare_load<skip>)->Name("file64M/load/none/bare")->Unit(benchmark::kMillisecond);
BENCHMARK(lib_load<md5>)->Name("file64M/load/md5/library")->Unit(benchmark::kMillisecond);
BENCHMARK(bare_load<md5>)->Name("file64M/load/md5/bare")->Unit(benchmark::kMillisecond);
BENCHMARK(lib_load<sha1>)->Name("file64M/load/sha1/library")->Unit(benchmark::kMillisecond);
BENCHMARK(bare_load<sha1>)->Name("file64M/load/sha1/bare")->Unit(benchmark::kMillisecond);
BENCHMARK(lib_load<sha256>)->Name("file64M/load/sha256/library")->Unit(benchmark::kMillisecond);
BENCHMARK(bare_load<sha256>)->Name("file64M/load/sha256/bare")->Unit(benchmark::kMillisecond);
