#include "progress.h"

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
