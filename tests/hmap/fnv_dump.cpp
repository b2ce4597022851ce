// Reads one byte string per line, written as hex digits, and prints for each
// the FNV-1a-64 of the whole range and of the same bytes read as a C string,
// both as 16 hex digits separated by a space.
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "hmap.h"

int main() {
    std::string line;
    while (std::getline(std::cin, line)) {
        std::vector<char> bytes;
        for (std::size_t i = 0; i + 1 < line.size(); i += 2)
            bytes.push_back(static_cast<char>(std::stoul(line.substr(i, 2), nullptr, 16)));
        uint64_t range = hash_fnv1a_64(bytes.data(), bytes.size());
        bytes.push_back('\0');
        uint64_t str = hash_str_fnv1a_64(bytes.data());
        std::printf("%016llx %016llx\n", static_cast<unsigned long long>(range),
                    static_cast<unsigned long long>(str));
    }
    return 0;
}
