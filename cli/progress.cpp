#include "progress.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

static constexpr std::chrono::milliseconds redraw_interval{100};

progress_line::progress_line()
    : enabled_(isatty(STDERR_FILENO) == 1), start_(clock::now()), last_(start_ - redraw_interval) {}

void progress_line::add(uint64_t bytes) {
    entries_++;
    bytes_ += bytes;
    if (!enabled_)
        return;
    const clock::time_point now = clock::now();
    if (now - last_ < redraw_interval)
        return;
    last_ = now;
    draw();
}

void progress_line::draw() {
    if (shared_ != nullptr)
        fflush(shared_);
    const double seconds = std::chrono::duration<double>(last_ - start_).count();
    const double mib = (double)bytes_ / (1024.0 * 1024.0);
    const unsigned elapsed = (unsigned)seconds;
    fprintf(stderr, "\r\033[Kskorva: %llu entries, %.1f MiB, %.1f MiB/s, %u:%02u",
            (unsigned long long)entries_, mib, seconds > 0 ? mib / seconds : 0.0, elapsed / 60,
            elapsed % 60);
    fflush(stderr);
    shown_ = true;
}

void progress_line::clear() {
    if (!shown_)
        return;
    fputs("\r\033[K", stderr);
    fflush(stderr);
    shown_ = false;
}

// True when `out` and standard error are the same terminal.
static bool same_terminal(FILE *out) {
    struct stat a, b;
    const int fd = fileno(out);
    return fd >= 0 && isatty(fd) == 1 && fstat(fd, &a) == 0 && fstat(STDERR_FILENO, &b) == 0 &&
           a.st_rdev == b.st_rdev;
}

void progress_line::before_line_on(FILE *out) {
    if (!enabled_)
        return;
    if (out != checked_) {
        checked_ = out;
        shares_ = out == stderr || same_terminal(out);
        shared_ = shares_ && out != stderr ? out : nullptr;
    }
    if (shares_)
        clear();
}
