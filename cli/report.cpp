/*
 * Builds the command's messages and decides how it ends when output or memory fails. report() and
 * note() print one line each inside a message_scope, which calls the hooks before and after; the
 * report_errno() forms and report_library_diagnostic() go through report(). A failed write on
 * standard output is remembered in output_errno until finish_standard_output() reports it. Running
 * out of memory takes a separate path that uses raw write() and ends the process.
 */
#include "report.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>

// Length of the well-formed UTF-8 sequence at the start of `s` (shortest
// form, no surrogate, at most U+10FFFF), 0 when there is none; its code point
// in `cp`.
static size_t utf8_sequence(std::string_view s, uint32_t *cp) {
    const auto byte = [&](size_t i) { return (unsigned char)s[i]; };
    const unsigned char lead = byte(0);
    size_t len;
    uint32_t min;
    // 0x80 to 0xBF only continue a sequence, 0xC0 and 0xC1 could only start overlong forms, and
    // 0xF5 up would pass U+10FFFF. For C3 A9 the lead gives 3, and (3 << 6) | 0x29 is U+00E9.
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
    // min catches overlong forms: E0 80 80 decodes to 0, below 0x800. ED A0 80 decodes to 0xD800,
    // a surrogate.
    if (*cp < min || *cp > 0x10FFFF || (*cp >= 0xD800 && *cp <= 0xDFFF))
        return 0;
    return len;
}

// Three digits each time, so a digit that follows cannot be taken into the escape: byte 0x1B
// before `7` gives `\0337`.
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
            // Just one byte is given up, so decoding picks up again at the next: FF C3 A9 becomes
            // `\377` and then the whole character.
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

static std::atomic<const message_hooks *> hooks{nullptr};

void set_message_hooks(const message_hooks *given) {
    hooks.store(given);
}

// Runs the hooks around one message.
class message_scope {
  public:
    // The pointer is loaded once and kept, so before and after come from the same set of hooks.
    message_scope() : hooks_(hooks.load()) {
        if (hooks_ != nullptr)
            hooks_->before(hooks_->context);
    }
    ~message_scope() {
        if (hooks_ != nullptr)
            hooks_->after(hooks_->context);
    }
    message_scope(const message_scope &) = delete;
    message_scope &operator=(const message_scope &) = delete;

  private:
    const message_hooks *const hooks_;
};

// WHY is printed as it is, so a caller that puts a name there must escape it first. The precision
// is needed because a string_view need not end in a null byte.
void report(std::string_view what, std::string_view why) {
    const std::string shown = printable(what);
    const message_scope scope;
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
    const message_scope scope;
    fprintf(stderr, "skorva: %.*s\n", (int)text.size(), text.data());
}

static int output_errno = 0; // of the first failed write on standard output

bool standard_output_failed() {
    if (!ferror(stdout))
        return false;
    // ferror() stays set after the first failure while errno moves on, so only the first value is
    // kept.
    if (output_errno == 0)
        output_errno = errno;
    return true;
}

bool finish_standard_output() {
    // Cleared so that an old errno is not given as the reason when fflush() succeeds but an
    // earlier write had failed.
    errno = 0;
    if (fflush(stdout) == 0 && !ferror(stdout))
        return true;
    const int err = output_errno != 0 ? output_errno : errno;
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

std::string human_size(uint64_t size) {
    static constexpr char suffixes[] = "KMGTPE";
    if (size < 1024)
        return std::to_string(size);
    // The largest power of 1024 not above the size; the size in its units,
    // rounded up: to tenths below 10, to whole units from there.
    unsigned exponent = 0;
    uint64_t unit = 1;
    // Dividing size avoids an overflow of unit: the largest uint64_t stops at 2^60 with 15 whole
    // units and shows as `16E`.
    while (size / unit >= 1024) {
        unit *= 1024;
        exponent++;
    }
    const uint64_t whole = size / unit, rest = size % unit; // rest * 10 cannot overflow
    char buf[32];
    if (whole < 10) {
        // 1536 gives whole 1 and rest 512, so 15 tenths: `1.5K`. 10200 gives 9 and 984, which
        // round up to 100 tenths and show as `10K`.
        const uint64_t tenths = whole * 10 + (rest * 10 + unit - 1) / unit;
        if (tenths < 100)
            snprintf(buf, sizeof buf, "%u.%u%c", (unsigned)(tenths / 10), (unsigned)(tenths % 10),
                     suffixes[exponent - 1]);
        else
            snprintf(buf, sizeof buf, "10%c", suffixes[exponent - 1]);
        return buf;
    }
    // Rounding up can reach the next unit: 1048575 is 1023 whole and a rest, so 1024, shown as
    // `1.0M`.
    const unsigned up = (unsigned)(whole + (rest != 0));
    if (up >= 1024)
        snprintf(buf, sizeof buf, "1.0%c", suffixes[exponent]);
    else
        snprintf(buf, sizeof buf, "%u%c", up, suffixes[exponent - 1]);
    return buf;
}

namespace {

const char *out_of_memory_subject = "skorva";
std::atomic<void (*)()> emergency_cleanup{nullptr};
std::atomic<bool> entry_done{false};

void write_all(int fd, const char *text, size_t len) {
    while (len > 0) {
        const ssize_t n = write(fd, text, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        text += n;
        len -= (size_t)n;
    }
}

} // namespace

void handle_out_of_memory(const char *what) {
    out_of_memory_subject = what;
    std::set_new_handler(exit_out_of_memory);
}

void set_emergency_cleanup(void (*cleanup)()) {
    emergency_cleanup.store(cleanup);
}

void note_entry_done() {
    entry_done.store(true, std::memory_order_relaxed);
}

// Nothing here allocates: memory is what is missing.
void exit_out_of_memory() {
    static std::atomic_flag ending = ATOMIC_FLAG_INIT;
    // Later threads wait here until _exit() ends them. If they returned, operator new would try
    // again and call the handler anew; the loop is there because a signal ends pause().
    if (ending.test_and_set()) // another thread is ending the process
        for (;;)
            pause();
    static constexpr char lead[] = "skorva: ", tail[] = ": out of memory\n";
    write_all(STDERR_FILENO, lead, sizeof lead - 1);
    write_all(STDERR_FILENO, out_of_memory_subject, strlen(out_of_memory_subject));
    write_all(STDERR_FILENO, tail, sizeof tail - 1);
    // _exit() runs no destructors or atexit handlers, so this is the last chance to clean up.
    if (void (*cleanup)() = emergency_cleanup.load())
        cleanup();
    _exit(entry_done.load() ? exit_data : exit_usage);
}
