#include "report.h"

#include <cstdio>
#include <cstring>

std::string printable(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (const unsigned char c : s) {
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
            if (c < 0x20 || c == 0x7F) {
                char buf[8];
                snprintf(buf, sizeof buf, "\\%03o", c);
                out += buf;
            } else {
                out += (char)c;
            }
        }
    }
    return out;
}

void report(std::string_view what, std::string_view why) {
    const std::string shown = printable(what);
    fprintf(stderr, "skorva: %s: %.*s\n", shown.c_str(), (int)why.size(), why.data());
}

void report_errno(std::string_view what, int err) {
    report(what, strerror(err));
}

void report_errno(std::string_view what, std::string_view why, int err) {
    std::string text(why);
    text += ": ";
    text += strerror(err);
    report(what, text);
}

void note(std::string_view text) {
    fprintf(stderr, "skorva: %.*s\n", (int)text.size(), text.data());
}
