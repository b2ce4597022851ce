/*
 * Builds member names, decides which entries a set of NAMEs selects, and renders mode strings. A
 * member_selection sorts each NAME into glob or plain when it is built. Its selects then tests an
 * entry against all of them, by pattern_matches or name_selected, and sets the flags that
 * unmatched reads, so unmatched tells something useful only once the entries have gone through
 * selects.
 */
#include "member.h"

#include <fnmatch.h>
#include <sys/stat.h>

#include <vector>

std::string join_name(std::string_view parent, std::string_view child) {
    std::string out(parent);
    if (!out.empty())
        out += '/';
    out += child;
    return out;
}

bool name_selected(std::string_view name, std::string_view selected) {
    if (!name.starts_with(selected))
        return false;
    // The '/' test keeps `lib` from selecting `library` while `lib/a.o` passes. The index is in
    // range, as `name` is longer here.
    return name.size() == selected.size() || name[selected.size()] == '/';
}

bool pattern_matches(const std::string &pattern, std::string_view name) {
    const std::string whole(name);
    for (size_t at = 0;; at++) {
        if (fnmatch(pattern.c_str(), whole.c_str() + at, 0) == 0)
            return true;
        // For `a/sub/x` the tries are `a/sub/x`, `sub/x` and `x`: find stops on the '/', and the
        // loop's at++ steps past it.
        at = whole.find('/', at);
        if (at == std::string::npos)
            return false;
    }
}

std::string literal_pattern(std::string_view name) {
    std::string pattern;
    for (const char c : name) {
        if (c == '*' || c == '?' || c == '[' || c == '\\')
            pattern += '\\';
        pattern += c;
    }
    return pattern;
}

member_selection::member_selection(const std::vector<std::string> &names, bool wildcards) {
    for (const std::string &n : names) {
        const bool glob = wildcards && n.find_first_of("*?[") != std::string::npos;
        names_.push_back({n, glob ? n : normal_path(n), glob});
    }
}

bool member_selection::matches(const one &s, std::string_view name) const {
    if (!s.glob)
        return s.name.empty() || name_selected(name, s.name);
    // The entry itself, or a directory it lies beneath.
    for (size_t end = name.size(); end != std::string_view::npos && end > 0;
         end = name.rfind('/', end - 1)) {
        if (pattern_matches(s.name, name.substr(0, end)))
            return true;
    }
    return false;
}

bool member_selection::selects(std::string_view name) {
    if (names_.empty())
        return true;
    bool any = false;
    // No early return on a hit: each NAME that selects the entry must be marked, or unmatched
    // would report it.
    for (one &s : names_) {
        if (matches(s, name)) {
            s.matched = true;
            any = true;
        }
    }
    return any;
}

std::vector<std::string> member_selection::unmatched() const {
    std::vector<std::string> left;
    for (const one &s : names_)
        if (!s.matched)
            left.push_back(s.given);
    return left;
}

// One rwx triplet; `special` replaces x with `on` (x set) or `off` (x clear).
static void triplet(std::string &out, unsigned bits, bool special, char on, char off) {
    out += (bits & 4) ? 'r' : '-';
    out += (bits & 2) ? 'w' : '-';
    if (special)
        out += (bits & 1) ? on : off;
    else
        out += (bits & 1) ? 'x' : '-';
}

std::string mode_string(uint16_t stored, skorva_filetype kind) {
    std::string out(1, kind_letter(kind));
    // With S_ISUID set, 0755 shows as `rwsr-xr-x` and 0644 as `rwSr--r--`.
    triplet(out, (stored >> 6) & 7, stored & S_ISUID, 's', 'S');
    triplet(out, (stored >> 3) & 7, stored & S_ISGID, 's', 'S');
    triplet(out, stored & 7, stored & S_ISVTX, 't', 'T');
    return out;
}
