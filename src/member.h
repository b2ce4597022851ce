// Members of an archive: their names and permission bits, as the command
// writes and shows them (the names extraction uses are the library's, see
// extractor.h). Pure functions, shared by every subcommand and tested on
// their own.
//
// A member name is relative and '/'-separated, with no empty, `.` or `..`
// component, no leading or trailing '/', no NUL byte, and at most 65535 bytes.
#ifndef SKORVA_MEMBER_H
#define SKORVA_MEMBER_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "format.h"
#include "skorva.h"

// `parent/child`, or `child` when parent is empty.
std::string join_name(std::string_view parent, std::string_view child);

// True when `name` is `selected` or lies beneath it.
bool name_selected(std::string_view name, std::string_view selected);

// True when the glob `pattern` (fnmatch, `*` and `?` matching '/' too)
// matches the whole of `name` or any trailing part of it that starts after a
// '/': `sub/*` matches `sub/x` and `a/sub/x/y`, `*.o` matches `lib/a.o`.
bool pattern_matches(const std::string &pattern, std::string_view name);

// The glob that matches `name` and nothing else: `*`, `?`, `[` and `\\`
// escaped with a backslash.
std::string literal_pattern(std::string_view name);

// The entries that the NAMEs of list, extract and compare select. A NAME
// that holds `*`, `?` or `[` is a glob that selects every entry it matches
// (as pattern_matches) and everything beneath one; any other NAME selects
// the entry of that name (`./a/` for `a`) and everything beneath it. Without
// `wildcards`, every NAME is a plain one.
class member_selection {
  public:
    explicit member_selection(const std::vector<std::string> &names, bool wildcards = true);
    // True when there are no NAMEs (everything is selected) or one selects
    // `name`; each NAME that does is marked as used.
    bool selects(std::string_view name);
    // True when there are no NAMEs: every entry is selected.
    bool everything() const { return names_.empty(); }
    // The NAMEs, as given, that selected nothing so far.
    std::vector<std::string> unmatched() const;

  private:
    struct one {
        std::string given;
        std::string name; // the glob, or the normal form of a plain NAME
        bool glob;
        bool matched = false;
    };
    bool matches(const one &s, std::string_view name) const;
    std::vector<one> names_;
};

// `ls -l`-style mode string of a stored member: kind letter (`-` regular,
// `h` hard link, `l`, `d`, `c`, `b`, `p`, `?`) and the nine permission bits
// as stored, with s/S, t/T for the set-ID and sticky bits. A mode of an
// earlier writer shows 0040, 0100 and 0200 clear, as they were read.
std::string mode_string(uint16_t stored, skorva_filetype kind);

#endif
