// Replays inputs through a fuzz target without libFuzzer: every regular file
// under the directories (or the files) named on the command line, in sorted
// order, once each. A failed check aborts, so the exit status is the verdict.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size);

namespace fs = std::filesystem;

namespace {

std::vector<fs::path> inputs(int argc, char **argv) {
    std::vector<fs::path> found;
    for (int i = 1; i < argc; i++) {
        const fs::path root = argv[i];
        if (fs::is_directory(root)) {
            for (const auto &entry : fs::recursive_directory_iterator(root))
                if (entry.is_regular_file() && entry.path().filename() != "README")
                    found.push_back(entry.path());
        } else if (fs::is_regular_file(root)) {
            found.push_back(root);
        } else {
            std::fprintf(stderr, "replay: no such file or directory: %s\n", argv[i]);
            std::exit(2);
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

std::vector<uint8_t> contents(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

} // namespace

int main(int argc, char **argv) {
    const std::vector<fs::path> all = inputs(argc, argv);
    for (const fs::path &path : all) {
        std::fprintf(stderr, "replay: %s\n", path.c_str());
        // A buffer of exactly the input's size, so that ASan sees any read past it.
        const std::vector<uint8_t> bytes = contents(path);
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    }
    std::printf("replayed %zu inputs\n", all.size());
    return all.empty() ? 1 : 0;
}
