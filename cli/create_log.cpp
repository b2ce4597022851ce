/*
 * Keeps the progress line, the -v lines and the error messages from running into each other, and
 * remembers in one status whether a counted problem or a failed write occurred.
 */
#include "create_log.h"

#include <cerrno>

#include "member.h"
#include "report.h"

void create_log::stored(const std::string &name, uint64_t bytes) {
    progress_.add(bytes);
    if (verbose_) {
        const progress_line::guard held = progress_.before_line_on(verbose_out_);
        fprintf(verbose_out_, "%s\n", printable(name).c_str());
    }
}

void create_log::problem(const std::string &name, const std::string &why, bool counts) {
    progress_.clear();
    report(name, why.empty() ? std::string("cannot archive") : why);
    if (counts)
        status_ = exit_data;
}

void create_log::write_failed(const std::string &label) {
    // Saved first, since clearing the progress line may change errno.
    const int err = errno;
    if (err == ENOMEM)
        exit_out_of_memory(); // the compressor's memory, not the disk
    progress_.clear();
    report_errno(label, "write failed", err);
    status_ = exit_data;
}
