#include "report.h"

#include <cerrno>
#include <cinttypes>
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

bool finish_standard_output() {
    errno = 0;
    if (fflush(stdout) == 0 && !ferror(stdout))
        return true;
    const int err = errno;
    if (err != 0)
        report_errno("standard output", "write failed", err);
    else
        report("standard output", "write failed");
    return false;
}

void report_library_diagnostic(const skorva_diagnostic *diagnostic, void *) {
    char why[96];
    snprintf(why, sizeof why, "read short: %" PRIu64 " of %" PRIu64 " bytes", diagnostic->length,
             diagnostic->expected);
    report("contents", why);
}
