/*
 * Renders an attribute as a single line without a newline. xattr_text escapes the name and appends
 * what xattr_value_text makes of the value, which is quoted text or base64 depending on its bytes.
 */
#include "xattr_text.h"

#include <algorithm>
#include <cstdio>

std::string xattr_value_text(const uint8_t *value, size_t size) {
    static constexpr char b64[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string line;
    const skorva_xattr x{nullptr, const_cast<uint8_t *>(value), size};
    size_t len = x.len;
    if (len > 0 && x.value[len - 1] == 0)
        len--;
    // The dropped NUL matters only to this test and the quoted form; the base64 branch runs to
    // x.len and keeps it.
    const bool text =
        std::all_of(x.value, x.value + len, [](uint8_t c) { return c >= 0x20 && c <= 0x7e; });
    if (text) {
        line += '"';
        for (size_t i = 0; i < len; i++) {
            if (x.value[i] == '"' || x.value[i] == '\\')
                line += '\\';
            line += (char)x.value[i];
        }
        line += '"';
    } else {
        line += "0s";
        for (size_t i = 0; i < x.len; i += 3) {
            // Absent bytes count as zero and their digits become '=': 01 02 gives n = 0x010200,
            // digits 0, 16, 8, so AQI=.
            const uint32_t n = (uint32_t)x.value[i] << 16 |
                               (i + 1 < x.len ? (uint32_t)x.value[i + 1] << 8 : 0) |
                               (i + 2 < x.len ? x.value[i + 2] : 0);
            line += b64[n >> 18 & 63];
            line += b64[n >> 12 & 63];
            line += i + 1 < x.len ? b64[n >> 6 & 63] : '=';
            line += i + 2 < x.len ? b64[n & 63] : '=';
        }
    }
    return line;
}

std::string xattr_text(const skorva_xattr &x) {
    std::string line;
    for (const char *p = x.name; *p != '\0'; p++) {
        const auto c = (unsigned char)*p;
        // A backslash becomes \134, so a literal one can't be taken for an escape.
        if (c < 0x20 || c > 0x7e || c == '\\') {
            char esc[8];
            snprintf(esc, sizeof esc, "\\%03o", c);
            line += esc;
        } else {
            line += (char)c;
        }
    }
    return line + "=" + xattr_value_text(x.value, x.len);
}
