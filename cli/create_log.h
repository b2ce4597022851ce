// What create tells while it writes: the progress line, a -v line for each
// stored entry, a message for each entry left out or stored not as it was,
// and the exit status those make. Writer thread only, but for streamed().
#ifndef SKORVA_CLI_CREATE_LOG_H
#define SKORVA_CLI_CREATE_LOG_H

#include <cstdint>
#include <cstdio>
#include <string>

#include "pipeline.h"
#include "progress.h"
#include "report.h"

class create_log final : public tree_log {
  public:
    // -v lines go to `verbose_out` when `verbose`.
    create_log(bool verbose, FILE *verbose_out) : verbose_(verbose), verbose_out_(verbose_out) {}

    // An entry was written with `bytes` content bytes.
    void stored(const std::string &name, uint64_t bytes) override;
    // `bytes` more of a big file were written (they count towards the line
    // now, not when the entry is stored). Any thread: the worker that writes
    // a file in place counts its chunks.
    void streamed(uint64_t bytes) override { progress_.add_bytes(bytes); }
    // `name: why` on standard error; `counts` makes the exit status 1.
    void problem(const std::string &name, const std::string &why, bool counts) override;
    void left_out(const std::string &name, const std::string &why) override {
        problem(name, why, false);
    }
    // The archive refused bytes (errno tells).
    void write_failed(const std::string &label) override;
    void finish() { progress_.finish(); }
    int status() const { return status_; }

  private:
    const bool verbose_;
    FILE *const verbose_out_;
    progress_line progress_;
    int status_ = exit_ok;
};

#endif
