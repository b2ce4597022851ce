// The names of an extraction's private directories, and what an extraction
// that died left of them (part of the library, not installed).
//
// A private directory is named `.skorva-`, 16 random letters and digits,
// then its maker: `-PID-START-BOOT-NS`, the pid and start time (clock ticks
// since boot) of the process, the first 8 hex digits of the boot's id and the
// inode of its pid namespace, all as /proc tells them. From the name alone a
// later extraction tells a maker that is provably gone (another boot, or no
// process of that pid started then) from one that may still run.
#ifndef SKORVA_EXTRACT_PRIVATE_H
#define SKORVA_EXTRACT_PRIVATE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

constexpr size_t private_name_max = 96;

// The name of a new private directory: `temp` (`.skorva-` and 16 letters)
// followed by this process's token, into `out` (private_name_max bytes).
// Without /proc the token is left out, and nothing can tell the maker gone.
void private_name(const char *temp, char *out);

// The maker of a private directory, as its name tells it.
struct private_maker {
    uint64_t pid = 0;
    uint64_t start = 0;
    char boot[9] = {};
    uint64_t ns = 0;
};

// The maker named by `name`, when it is a private directory's name.
bool parse_private_name(const std::string &name, private_maker *maker);

enum class maker_state : uint8_t { running, gone, unknown };

// Whether `maker` still runs, as this process can prove it: unknown when
// /proc cannot tell or it is of another pid namespace.
maker_state state_of(const private_maker &maker);

// Remove what the private directory `fd` holds: every entry, and the empty
// directories among them, never following a link. True when it is empty.
// Async-signal-safe.
bool empty_private(int fd);

// The private directories beneath `root` whose makers are provably gone,
// owned by the caller and mode 0700, removed with what they hold, when no
// one else may rename what `root` holds (or it has the sticky bit and is the
// caller's or root's); for each other one, `left(name, why)`.
void sweep_private(int root, const std::function<void(const std::string &, const char *)> &left);

#endif
