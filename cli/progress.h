// The progress line of create, verify, extract and compare: entries, bytes,
// the share done when the whole is known, rate and elapsed time, on standard
// error and only when standard error is a terminal. It shows at the first
// entry, and a thread of its own redraws it four times a second from then
// on, so that it moves while a big file is read and shows that the command
// is alive while it waits.
//
// Every message of report.h clears the line first (the line registers
// itself with report.h while it exists), and lines that a command prints on
// a stream sharing the terminal are printed under before_line_on()'s guard,
// so that no line ever runs into the progress line.
#ifndef SKORVA_CLI_PROGRESS_H
#define SKORVA_CLI_PROGRESS_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <thread>

#include "reader.h"
#include "report.h"

class progress_line {
  public:
    // Holds the line off while a caller prints: no redraw until it is gone.
    using guard = std::unique_lock<std::recursive_mutex>;

    // `total`: the bytes of the whole job, for the share done; 0 unknown.
    explicit progress_line(uint64_t total = 0);
    ~progress_line();
    progress_line(const progress_line &) = delete;
    progress_line &operator=(const progress_line &) = delete;

    // Count one entry of `bytes` content bytes not counted by add_bytes().
    void add(uint64_t bytes);
    // Count content bytes of the entry in progress (a chunk of a big file).
    void add_bytes(uint64_t bytes);
    // Set the bytes done so far (a reader's place in its archive).
    void set_bytes(uint64_t bytes) { bytes_.store(bytes, std::memory_order_relaxed); }
    // The hooks through which a reader counts its entries and sets its
    // place on this line.
    const reader_progress *reader_hooks() const { return &reader_hooks_; }
    // Remove the line (it is drawn again at the next redraw).
    void clear();
    // Before a line is printed on `out`: when `out` is standard error or the
    // same terminal, remove the progress line and keep it off until the
    // guard is gone, and flush `out` before each later redraw.
    [[nodiscard]] guard before_line_on(FILE *out);
    // Remove the line for good; no redraw follows.
    void finish();
    // For a process about to end at once (_exit): erase the line shown, if
    // any, with one write(2) to standard error, and draw none after.
    // Async-signal-safe: a signal handler may call it.
    static void clear_before_exit();

  private:
    void run();
    void draw();  // mutex_ held
    void erase(); // mutex_ held
    static void before_message(void *self);
    static void after_message(void *self);

    using clock = std::chrono::steady_clock;
    const bool enabled_;
    const uint64_t total_;
    const clock::time_point start_;
    std::atomic<uint64_t> entries_{0};
    std::atomic<uint64_t> bytes_{0};
    std::atomic<bool> drawn_{false}; // the first entry drew the line

    std::recursive_mutex mutex_; // held while drawing, erasing, or a caller prints
    bool shown_ = false;
    bool finished_ = false;
    FILE *checked_ = nullptr; // the stream before_line_on() looked at last
    bool shares_ = false;     // it is standard error or on its terminal
    FILE *shared_ = nullptr;  // it, when flushed before each redraw
    std::mutex wake_mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread ticker_;
    const message_hooks hooks_{before_message, after_message, this};
    const reader_progress reader_hooks_{
        [](void *self) { static_cast<progress_line *>(self)->add(0); },
        [](void *self, uint64_t bytes) { static_cast<progress_line *>(self)->set_bytes(bytes); },
        this};
};

#endif
