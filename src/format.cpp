/*
 * Turns archive paths, entry kinds, digest tags and times into the forms the rest of the program
 * stores and shows. Path normalising runs in two passes over the same component walker, one to
 * find where to start and one to copy. Kinds and digest algorithms are looked up in constant
 * tables indexed by their enum value, and compile-time checks tie each table to its enum so that
 * the index is enough. Both time functions share one calendar formatter and fall back to plain
 * decimal seconds when it gives nothing.
 */
#include "format.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <utility>

// Names -----------------------------------------------------------------------------

size_t normalise_path(std::string_view path, char *out, normal_form *form) {
    // Everything up to a last `..` component is dropped: start after it.
    size_t from = 0;
    bool dotdot = false;
    for_each_component(path, [&](std::string_view part) {
        if (part == "..") {
            // The offset just past this `..`, which works because the view points into `path`;
            // later ones overwrite it, so the last wins. For `a/../b//./c` it ends as 4, and the
            // second pass turns `/b//./c` into `b/c`.
            from = (size_t)(part.data() + part.size() - path.data());
            dotdot = true;
        }
        return true;
    });
    size_t n = 0;
    for_each_component(path.substr(from), [&](std::string_view part) {
        if (n > 0)
            out[n++] = '/';
        // `out` must not overlap `path`, as memcpy requires. The output cannot outgrow the input:
        // each '/' written stands for at least one that separated two components.
        memcpy(out + n, part.data(), part.size());
        n += part.size();
        return true;
    });
    if (form != nullptr)
        *form = normal_form{!path.empty() && path.front() == '/', dotdot};
    return n;
}

std::string normal_path(std::string_view path, normal_form *form) {
    std::string out(path.size(), '\0');
    // The string starts at the longest possible result, so this resize only shrinks it.
    out.resize(normalise_path(path, out.data(), form));
    return out;
}

// Kinds -----------------------------------------------------------------------------

namespace {

// One row a kind of entry, in the order of the kinds' values.
struct kind_facts {
    skorva_filetype kind;
    mode_t type; // the file type an object of this kind has (0: none of its own)
    char letter;
    const char *word;
};

constexpr kind_facts kinds[] = {
    {regular, S_IFREG, '-', "regular file"},
    {hardlink, 0, 'h', "hard link"},
    {softlink, S_IFLNK, 'l', "symbolic link"},
    {directory, S_IFDIR, 'd', "directory"},
    {character, S_IFCHR, 'c', "character device"},
    {block, S_IFBLK, 'b', "block device"},
    {fifo, S_IFIFO, 'p', "named pipe"},
};
static_assert(std::size(kinds) == reserved);

constexpr bool rows_in_order() {
    for (size_t i = 0; i < std::size(kinds); i++)
        if (kinds[i].kind != (skorva_filetype)i)
            return false;
    return true;
}
// facts_of indexes the table by kind without a search, so a row out of order must stop the build.
static_assert(rows_in_order());

const kind_facts *facts_of(skorva_filetype kind) {
    // The unsigned cast lets one comparison also turn away negative values.
    return (uint32_t)kind < std::size(kinds) ? &kinds[kind] : nullptr;
}

} // namespace

std::optional<skorva_filetype> kind_of_mode(mode_t mode) {
    const mode_t type = mode & S_IFMT;
    // The hard link row has type 0 and is passed over, or a mode without type bits would be taken
    // for a hard link.
    for (const kind_facts &k : kinds)
        if (k.type != 0 && k.type == type)
            return k.kind;
    return std::nullopt;
}

mode_t file_type_of(skorva_filetype kind) {
    const kind_facts *k = facts_of(kind);
    return k != nullptr ? k->type : 0;
}

const char *kind_word(skorva_filetype kind) {
    const kind_facts *k = facts_of(kind);
    return k != nullptr ? k->word : "unknown";
}

char kind_letter(skorva_filetype kind) {
    const kind_facts *k = facts_of(kind);
    return k != nullptr ? k->letter : '?';
}

const char *mode_kind_word(mode_t mode) {
    if (const std::optional<skorva_filetype> kind = kind_of_mode(mode))
        return kind_word(*kind);
    return S_ISSOCK(mode) ? "socket" : "unknown";
}

// Digest algorithms -----------------------------------------------------------------

namespace {

constexpr const char *algorithm_names[] = {"md5", "sha1", "sha256", "none"};
// The names are indexed by tag, so these values must match their positions.
static_assert(md5 == 0 && sha1 == 1 && sha256 == 2 && skip == 3);

} // namespace

const char *algorithm_name(skorva_algorithm algorithm) {
    return (uint32_t)algorithm < std::size(algorithm_names) ? algorithm_names[algorithm] : nullptr;
}

std::optional<skorva_algorithm> algorithm_named(std::string_view name) {
    for (size_t i = 0; i < std::size(algorithm_names); i++)
        if (name == algorithm_names[i])
            return (skorva_algorithm)i;
    return std::nullopt;
}

// Times -----------------------------------------------------------------------------

namespace {

// The calendar text of `t`, or nullopt where the calendar cannot hold it.
std::optional<std::string> calendar_text(time_t t, std::optional<uint32_t> nsec) {
    struct tm tm;
    char buf[64];
    if (gmtime_r(&t, &tm) == nullptr || strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm) == 0)
        return std::nullopt;
    std::string text = buf;
    if (nsec) {
        // Padded to nine digits so that the fraction keeps its scale: 5000 ns gives `.000005000`.
        // The buffer is free for reuse, its date already copied into `text`.
        snprintf(buf, sizeof buf, ".%09u", (unsigned)*nsec);
        text += buf;
    }
    return text + "Z";
}

} // namespace

std::string utc_time_text(int64_t seconds, std::optional<uint32_t> nsec) {
    std::optional<std::string> text = calendar_text((time_t)seconds, nsec);
    return text ? std::move(*text) : std::to_string(seconds);
}

// Values from 2^63 up become negative times where time_t has 64 bits: 2^64 - 1 shows as
// 1969-12-31T23:59:59Z.
std::string stored_time_text(uint64_t seconds, std::optional<uint32_t> nsec) {
    // As extraction gives it to the file system: the same 64 bits.
    std::optional<std::string> text = calendar_text((time_t)seconds, nsec);
    return text ? std::move(*text) : std::to_string(seconds);
}
