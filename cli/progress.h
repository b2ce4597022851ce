// The progress line of create: entries, bytes, rate and elapsed time on
// standard error, redrawn at most ten times a second, and only when standard
// error is a terminal. Messages printed while it shows first clear it.
#ifndef SKORVA_CLI_PROGRESS_H
#define SKORVA_CLI_PROGRESS_H

#include <chrono>
#include <cstdint>
#include <cstdio>

class progress_line {
  public:
    progress_line();
    // Count one stored entry of `bytes` content bytes; redraw when due.
    void add(uint64_t bytes);
    // Remove the line before something else is printed on standard error.
    void clear();
    // Before a line is printed on `out`: remove the progress line when `out`
    // is standard error or the same terminal, and from then on flush `out`
    // before each redraw, so that its lines never run into the progress line.
    void before_line_on(FILE *out);
    // Remove the line for good.
    void finish() { clear(); }

  private:
    void draw();

    using clock = std::chrono::steady_clock;
    bool enabled_;
    bool shown_ = false;
    FILE *checked_ = nullptr; // the stream before_line_on() looked at last
    bool shares_ = false;     // it is standard error or on its terminal
    FILE *shared_ = nullptr;  // it, when flushed before each redraw
    uint64_t entries_ = 0;
    uint64_t bytes_ = 0;
    clock::time_point start_;
    clock::time_point last_;
};

#endif
