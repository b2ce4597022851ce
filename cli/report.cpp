#include "report.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "extract.h"
#include "io.h"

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

namespace {

// One message line at a time, and none after the one that ends the process:
// a thread still at work then waits for the exit, so that line stays last.
std::mutex message_lock;
bool process_ending = false; // under message_lock

[[noreturn]] void wait_for_the_exit() {
    for (;;)
        pause();
}

// Holds message_lock while a line is written; once the process is ending,
// waits for the exit instead.
class message_gate {
  public:
    message_gate() : held_(message_lock) {
        if (process_ending) {
            held_.unlock();
            wait_for_the_exit();
        }
    }

  private:
    std::unique_lock<std::mutex> held_;
};

} // namespace

void report(std::string_view what, std::string_view why) {
    const std::string shown = printable(what);
    const message_scope scope;
    const message_gate gate;
    fprintf(stderr, "skorva: %s: %.*s\n", shown.c_str(), (int)why.size(), why.data());
}

void report_bad_contents(const std::string &name) {
    report(name, skorva_damaged_contents_reason());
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
    const message_gate gate;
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

void exit_out_of_memory() {
    exit_failure("out of memory");
}

// Nothing here allocates: memory may be what is missing.
void exit_failure(const char *why) {
    static std::atomic_flag ending = ATOMIC_FLAG_INIT;
    if (ending.test_and_set()) // another thread is ending the process
        wait_for_the_exit();
    {
        const std::lock_guard held(message_lock); // a line being written is finished first
        process_ending = true;
    }
    static constexpr char lead[] = "skorva: ", middle[] = ": ";
    write_all(STDERR_FILENO, lead, sizeof lead - 1);
    write_all(STDERR_FILENO, out_of_memory_subject, strlen(out_of_memory_subject));
    write_all(STDERR_FILENO, middle, sizeof middle - 1);
    write_all(STDERR_FILENO, why, strlen(why));
    write_all(STDERR_FILENO, "\n", 1);
    if (void (*cleanup)() = emergency_cleanup.load())
        cleanup();
    _exit(entry_done.load() ? exit_data : exit_usage);
}
