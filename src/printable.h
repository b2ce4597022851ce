// Names from archives and trees may hold any byte; messages show them with
// control bytes and backslashes escaped, so that no name can move the cursor,
// end a line early or pass for another.
#ifndef SKORVA_PRINTABLE_H
#define SKORVA_PRINTABLE_H

#include <string>
#include <string_view>

// `s` as it may be shown: backslash, newline and tab as `\\`, `\n`, `\t`;
// other control bytes (below 0x20, 0x7F), the bytes of C1 control characters
// (U+0080 to U+009F) and bytes that are no part of well-formed UTF-8 as
// `\ooo`. Every other character passes unchanged.
std::string printable(std::string_view s);
// True when printable(s) is `s` itself (printable ASCII without a backslash),
// so that a caller may write `s` without making the copy.
bool shown_as_is(std::string_view s);

#endif
