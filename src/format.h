// The archive format's facts, each written once for the library, the
// extractor and the command (part of the library, not installed): the
// signature, the limits of a name, normal names and their components, the
// names of kinds and digest algorithms, how a time is shown, and what makes
// two statuses one object. Nothing here allocates or fails but where a
// contract says so.
#ifndef SKORVA_FORMAT_H
#define SKORVA_FORMAT_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "skorva.h"

// Signature -------------------------------------------------------------------------

// The seven bytes every archive stream opens with: 0x89, then `skorva`.
inline constexpr uint8_t archive_signature[7] = {0x89, 's', 'k', 'o', 'r', 'v', 'a'};
static_assert(sizeof archive_signature == 7);

// Names -----------------------------------------------------------------------------

// The most bytes a name record holds (a member name, a link target): its
// length is a 16-bit count.
inline constexpr size_t name_max = UINT16_MAX;
static_assert(name_max == 65535);

// Call `f` with each component of the '/'-separated `path`, in order, empty
// and `.` ones left out (`..` ones are passed on); the views point into
// `path`. Stops early, with false, when `f` returns false.
template <class F> bool for_each_component(std::string_view path, F &&f) {
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        const std::string_view part = path.substr(start, end - start);
        if (!part.empty() && part != "." && !f(part))
            return false;
        start = end + 1;
    }
    return true;
}

// What normalising a path dropped besides empty and `.` components.
struct normal_form {
    bool had_root = false;   // a leading '/'
    bool had_dotdot = false; // everything up to a last `..` component
};

// The normal name of `path` (the member name node creation and create store
// for it) into `out`, which holds at least path.size() bytes: its components
// after a last `..` one, without empty and `.` ones, joined by '/'. So a
// leading or trailing '/' goes and `./a//b/` gives `a/b`; `.` and `/` give
// the empty name. Its length; what was dropped in `*form` (may be null).
size_t normalise_path(std::string_view path, char *out, normal_form *form = nullptr);

// normalise_path into a string (may throw std::bad_alloc).
std::string normal_path(std::string_view path, normal_form *form = nullptr);

// Kinds -----------------------------------------------------------------------------

// The kind an object of file type `mode` (its S_IFMT bits; the permission
// bits are ignored) is stored as; nullopt for a type the format cannot hold
// (a socket). A further name of an object is a hardlink node, which no mode
// tells.
std::optional<skorva_filetype> kind_of_mode(mode_t mode);

// The file type (S_IFMT bits) an object of `kind` has on disk; 0 for a kind
// with none of its own (a hard link, the end node's).
mode_t file_type_of(skorva_filetype kind);

// The kind's word as messages show it (`regular file`, `hard link`,
// `symbolic link`, `directory`, `character device`, `block device`, `named
// pipe`); `unknown` for a value outside the kinds of entries.
const char *kind_word(skorva_filetype kind);

// The kind's letter as a long listing shows it (`-`, `h`, `l`, `d`, `c`,
// `b`, `p`); `?` for a value outside the kinds of entries.
char kind_letter(skorva_filetype kind);

// The word for an object on disk of file type `mode`: its kind's word, or
// `socket`, or `unknown`.
const char *mode_kind_word(mode_t mode);

// Digest algorithms -----------------------------------------------------------------

// The algorithm's name as the command takes and shows it (`md5`, `sha1`,
// `sha256`, and `none` for skip); null for a tag outside 0 to 3.
const char *algorithm_name(skorva_algorithm algorithm);

// The algorithm that algorithm_name names `name`; nullopt for any other text.
std::optional<skorva_algorithm> algorithm_named(std::string_view name);

// Times -----------------------------------------------------------------------------

// `seconds` since the epoch in UTC as `YYYY-MM-DDTHH:MM:SSZ`, with `nsec`
// as `.NNNNNNNNN` before the `Z`; the decimal seconds alone when the
// calendar cannot hold them.
std::string utc_time_text(int64_t seconds, std::optional<uint32_t> nsec = std::nullopt);

// A stored time as utc_time_text shows it, its 64 bits taken as the system's
// time (as extraction sets it); one beyond the calendar shows as its
// unsigned decimal seconds.
std::string stored_time_text(uint64_t seconds, std::optional<uint32_t> nsec = std::nullopt);

// Object identity -------------------------------------------------------------------

// What tells one object of the file systems from every other while it
// exists: its device and inode, and its file type (an inode number freed
// and given to an object of another type is another object).
struct object_id {
    uint64_t dev = 0;
    uint64_t ino = 0;
    mode_t type = 0; // the S_IFMT bits
    bool operator==(const object_id &) const = default;
};

// The identity of the object of status `st`.
inline object_id identity_of(const struct stat &st) {
    return object_id{(uint64_t)st.st_dev, (uint64_t)st.st_ino, st.st_mode & S_IFMT};
}

// A hash of an identity for unordered containers.
struct object_id_hash {
    size_t operator()(const object_id &id) const {
        return std::hash<uint64_t>()(id.ino ^ (id.dev * 0x9E3779B97F4A7C15ull));
    }
};

// Whether the statuses `a` and `b` are of one object.
inline bool same_object(const struct stat &a, const struct stat &b) {
    return identity_of(a) == identity_of(b);
}

#endif
