/*
 * Turns names of unknown bytes into text fit for a message. printable() goes through the bytes
 * once: ASCII it handles itself, higher bytes go to utf8_sequence(), which measures and decodes
 * one character, and what may not be shown goes out through octal(). shown_as_is() is the cheap
 * test a caller can make first to spare the copy.
 */
#include "printable.h"

#include <cstdint>
#include <cstdio>

// Length of the well-formed UTF-8 sequence at the start of `s` (shortest
// form, no surrogate, at most U+10FFFF), 0 when there is none; its code point
// in `cp`.
static size_t utf8_sequence(std::string_view s, uint32_t *cp) {
    const auto byte = [&](size_t i) { return (unsigned char)s[i]; };
    // The lead byte is read before any length check, so s must not be empty; printable() calls
    // with i below s.size().
    const unsigned char lead = byte(0);
    size_t len;
    uint32_t min;
    // 0xC0 and 0xC1 could only begin overlong forms of values below 0x80, so they fall to the last
    // branch with stray continuation bytes.
    if (lead >= 0xC2 && lead <= 0xDF) {
        len = 2, min = 0x80, *cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        len = 3, min = 0x800, *cp = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        len = 4, min = 0x10000, *cp = lead & 0x07;
    } else {
        return 0;
    }
    if (s.size() < len)
        return 0;
    for (size_t i = 1; i < len; i++) {
        if ((byte(i) & 0xC0) != 0x80)
            return 0;
        *cp = (*cp << 6) | (byte(i) & 0x3F);
    }
    // min catches overlong forms: E0 80 AF decodes to 0x2F, below 0x800, and would otherwise pass
    // for a slash.
    if (*cp < min || *cp > 0x10FFFF || (*cp >= 0xD800 && *cp <= 0xDFFF))
        return 0;
    return len;
}

static void octal(std::string &out, unsigned char c) {
    char buf[8];
    snprintf(buf, sizeof buf, "\\%03o", c);
    out += buf;
}

bool shown_as_is(std::string_view s) {
    for (const char ch : s) {
        const unsigned char c = (unsigned char)ch;
        if (c < 0x20 || c >= 0x7F || c == '\\')
            return false;
    }
    return true;
}

std::string printable(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = (unsigned char)s[i];
        if (c >= 0x80) {
            // Characters pass whole; C1 controls (U+0080 to U+009F) and bytes
            // of no well-formed sequence are written byte by byte.
            uint32_t cp = 0;
            const size_t len = utf8_sequence(s.substr(i), &cp);
            // Only one byte is given up, so that what follows is judged afresh: C3 41 becomes
            // \303A.
            if (len == 0) {
                octal(out, c);
                i++;
                continue;
            }
            if (cp > 0x9F)
                out.append(s.substr(i, len));
            else
                for (size_t k = 0; k < len; k++)
                    octal(out, (unsigned char)s[i + k]);
            i += len;
            continue;
        }
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20 || c == 0x7F)
                octal(out, c);
            else
                out += (char)c;
        }
        i++;
    }
    return out;
}
