/*
 * Counts entries and bytes in atomics and paints them as one line on standard error that
 * overwrites itself, with a helper thread repainting it on a timer. mutex_ covers the drawing
 * state and is held by whoever prints on the terminal, while wake_mutex_ covers only the stop flag
 * the helper sleeps on. When standard error is no terminal, neither the hooks nor the helper is
 * set up, and only the counters run.
 */
#include "progress.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "command_threads.h"
#include "report.h"
#include "threads.h"

static constexpr std::chrono::milliseconds redraw_interval{250};

progress_line::progress_line(uint64_t total)
    : enabled_(isatty(STDERR_FILENO) == 1), total_(total), start_(clock::now()) {
    if (!enabled_)
        return;
    set_message_hooks(&hooks_);
    ticker_ = start_helper([this] { run(); });
}

progress_line::~progress_line() {
    finish();
}

void progress_line::add(uint64_t bytes) {
    entries_.fetch_add(1, std::memory_order_relaxed);
    // Relaxed order is enough: the counters are only displayed, so a redraw may see the entry
    // without its bytes.
    bytes_.fetch_add(bytes, std::memory_order_relaxed);
    // The first entry shows the line at once; the ticker redraws it from then on.
    if (enabled_ && !drawn_.exchange(true)) {
        const guard held(mutex_);
        if (!finished_)
            draw();
    }
}

void progress_line::add_bytes(uint64_t bytes) {
    bytes_.fetch_add(bytes, std::memory_order_relaxed);
}

void progress_line::run() {
    std::unique_lock<std::mutex> lock(wake_mutex_);
    // A timeout gives false and redraws; stopping_ gives true and ends the loop. mutex_ is taken
    // here with wake_mutex_ held, so no thread may take the two in the opposite order.
    while (!wake_.wait_for(lock, redraw_interval, [this] { return stopping_; })) {
        const guard held(mutex_);
        if (!finished_)
            draw();
    }
}

// Whether a line is on the terminal now, and whether the process is ending:
// read by clear_before_exit(), which may run in a signal handler.
static std::atomic<bool> line_on_screen{false};
static std::atomic<bool> ending{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void progress_line::clear_before_exit() {
    ending.store(true);
    // The exchange lets only one caller erase, and nothing is written when no line is up.
    if (line_on_screen.exchange(false)) {
        static constexpr char clearing[] = "\r\033[K";
        const ssize_t unused = write(STDERR_FILENO, clearing, sizeof clearing - 1);
        (void)unused; // the process ends either way
    }
}

void progress_line::draw() {
    if (ending.load())
        return;
    line_on_screen.store(true); // before it is written: a clear may come meanwhile
    if (shared_ != nullptr)
        fflush(shared_);
    const double seconds = std::chrono::duration<double>(clock::now() - start_).count();
    const uint64_t bytes = bytes_.load(std::memory_order_relaxed);
    const double mib = (double)bytes / (1024.0 * 1024.0);
    const unsigned elapsed = (unsigned)seconds;
    char share[64] = "";
    // With 50 MiB of 200 MiB done this gives " of 200.0 MiB (25%)". The share stays at 100 once
    // the count reaches or passes the total.
    if (total_ > 0)
        snprintf(share, sizeof share, " of %.1f MiB (%u%%)", (double)total_ / (1024.0 * 1024.0),
                 (unsigned)(bytes >= total_ ? 100 : bytes * 100 / total_));
    const unsigned long long entries = entries_.load(std::memory_order_relaxed);
    fprintf(stderr, "\r\033[Kskorva: %llu %s, %.1f MiB%s, %.1f MiB/s, %u:%02u", entries,
            entries == 1 ? "entry" : "entries", mib, share, seconds > 0 ? mib / seconds : 0.0,
            elapsed / 60, elapsed % 60);
    fflush(stderr);
    shown_ = true;
}

void progress_line::erase() {
    if (!shown_)
        return;
    line_on_screen.store(false);
    fputs("\r\033[K", stderr);
    fflush(stderr);
    shown_ = false;
}

void progress_line::clear() {
    if (!enabled_)
        return;
    const guard held(mutex_);
    erase();
}

// True when `out` and standard error are the same terminal.
static bool same_terminal(FILE *out) {
    // Equal device numbers identify one terminal even when the two descriptors were opened
    // separately.
    struct stat a, b;
    const int fd = fileno(out);
    return fd >= 0 && isatty(fd) == 1 && fstat(fd, &a) == 0 && fstat(STDERR_FILENO, &b) == 0 &&
           a.st_rdev == b.st_rdev;
}

// The mutex is recursive, so a caller holding this guard can still report a message, whose hook
// locks it again on the same thread.
progress_line::guard progress_line::before_line_on(FILE *out) {
    if (!enabled_)
        return {};
    guard held(mutex_);
    if (out != checked_) {
        checked_ = out;
        shares_ = out == stderr || same_terminal(out);
        shared_ = shares_ && out != stderr ? out : nullptr;
    }
    if (!shares_)
        return {};
    erase();
    return held;
}

void progress_line::finish() {
    if (!enabled_)
        return;
    {
        // Released before wake_mutex_ is taken, since run() nests them the other way round.
        // finished_ makes a second call, such as the destructor's, return before joining again.
        const guard held(mutex_);
        if (finished_)
            return;
        finished_ = true;
        erase();
    }
    {
        // Under the lock, the flag cannot change between the helper's test and its sleep, which
        // would lose the wake-up.
        const std::lock_guard<std::mutex> lock(wake_mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    set_message_hooks(nullptr);
    ticker_.join();
}

// A message of report.h: the line is removed and held off while it prints.
void progress_line::before_message(void *self) {
    auto *p = static_cast<progress_line *>(self);
    // Stays locked after the return; after_message() must follow on the same thread.
    p->mutex_.lock();
    p->erase();
}

void progress_line::after_message(void *self) {
    static_cast<progress_line *>(self)->mutex_.unlock();
}
