// `skorva verify`: read an archive whole, check every file's digest on worker
// threads, and check through a plan of the library's extractor that
// extraction into an empty directory would take every entry. Problems are
// reported in archive order.
#include <cerrno>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands.h"
#include "digest_stage.h"
#include "extractor.h"
#include "progress.h"
#include "reader.h"
#include "report.h"

namespace {

// An extraction into an empty directory, planned: the library's extractor
// meets every head in archive order, touches no disk, and says what it would
// refuse in the words extraction uses. A name that extraction would change
// (`a//b` for `a/b`) is extracted, but no writer of this format stores one.
class extraction_plan {
  public:
    // False (reported) when the plan cannot be had.
    bool open();
    // The problems extraction would have with `node`: each a name and a WHY.
    std::vector<std::pair<std::string, std::string>> check(const skorva_node &node);

  private:
    static void sink(const skorva_extract_report *r, void *context);

    ExtractorPtr ex_;
    std::vector<std::pair<std::string, std::string>> problems_;
};

bool extraction_plan::open() {
    const skorva_extract_options o{skorva_extract_plan_only, skorva_existing_replace, sink, this};
    skorva_extractor *ex = nullptr;
    if (skorva_extractor_open(nullptr, &o, &ex) != 0) {
        report_errno("verify", ENOMEM);
        return false;
    }
    ex_.reset(ex);
    return true;
}

void extraction_plan::sink(const skorva_extract_report *r, void *context) {
    auto *self = static_cast<extraction_plan *>(context);
    self->problems_.emplace_back(std::string(r->name, r->name_len), report_why(*r));
}

std::vector<std::pair<std::string, std::string>> extraction_plan::check(const skorva_node &node) {
    problems_.clear();
    const std::string stored = node_name(node);
    const char *why = nullptr;
    if (const std::optional<std::string> name = extracted_name(stored, &why);
        name && *name != stored)
        problems_.emplace_back(stored, "name is not in normal form");
    skorva_extractor_put(ex_.get(), &node); // a head: the plan takes its contents as sound
    return std::move(problems_);
}

constexpr size_t max_pending = size_t{1} << 16;

// An entry whose report waits for its digest, or for an earlier one.
struct pending_entry {
    std::string name;
    std::vector<std::pair<std::string, std::string>> problems;
    bool digested;
    bool cut = false; // the archive ends inside the contents
};

class verifier {
  public:
    explicit verifier(unsigned jobs) : stage_(jobs) {}

    bool open() { return plan_.open(); }
    void entry(const skorva_node &node, entry_contents *contents);
    // Report every entry whose verdicts are known; with `wait`, all of them.
    void report_ready(bool wait);

    int status = exit_ok;

  private:
    extraction_plan plan_;
    digest_stage stage_;
    std::deque<pending_entry> pending_;
    bool draining_ = false; // waiting for verdicts until half the bound is left
};

// Files this large are read by a worker where they lie in a seekable
// archive, while the reader goes on: one digest stream no longer holds up the
// others. Smaller ones are packed into the stage's buffers.
constexpr uint64_t read_in_place = uint64_t{1} << 20;

void verifier::entry(const skorva_node &node, entry_contents *contents) {
    pending_entry e{node_name(node), plan_.check(node), contents != nullptr};
    int fd;
    uint64_t offset;
    if (contents != nullptr && contents->size() >= read_in_place && contents->place(&fd, &offset)) {
        stage_.hand_place(node.filetype.file.cksum, fd, offset, contents->size());
        // Skipped now: contents the archive does not hold are the reader's
        // to report, and then no verdict of them is.
        e.cut = !contents->skip();
    } else if (contents != nullptr) {
        stage_.hand_file(node.filetype.file.cksum, contents->size(),
                         [&](void *buf, size_t len) { return contents->read(buf, len); });
    }
    if (!e.problems.empty() || e.digested || !pending_.empty())
        pending_.push_back(std::move(e));
    report_ready(false);
}

void verifier::report_ready(bool wait) {
    while (!pending_.empty()) {
        const pending_entry &e = pending_.front();
        std::optional<digest_verdict> verdict;
        if (e.digested) {
            // Entries waiting behind a slow verdict (a large file read in
            // place while the reader goes on) are held in memory: past a
            // bound, the reader waits until half of them are reported.
            if (pending_.size() > max_pending)
                draining_ = true;
            else if (pending_.size() <= max_pending / 2)
                draining_ = false;
            verdict = wait || draining_ ? stage_.wait() : stage_.poll();
            if (!verdict)
                return;
        }
        for (const auto &[name, why] : e.problems)
            report(name, why);
        if (!e.problems.empty())
            status = exit_data;
        // Contents cut short are the reader's to report: the archive ends there.
        if (verdict == digest_verdict::differs) {
            report_bad_contents(e.name);
            status = exit_data;
        } else if (verdict == digest_verdict::unreadable && !e.cut) {
            report(e.name,
                   "contents could not be read: a read error, or the archive shrank while read");
            status = exit_data;
        }
        pending_.pop_front();
    }
}

} // namespace

int run_verify(const verify_options &options) {
    archive_reader reader;
    if (const int status = reader.open(options.archive); status != exit_ok)
        return status;
    verifier check(options.jobs);
    if (!check.open())
        return exit_data;
    progress_line progress(reader.size());
    reader.show_progress(&progress);
    const auto read = reader.read_all({
        [&](const skorva_node &node, entry_contents *contents) { check.entry(node, contents); },
        [&] { check.report_ready(true); },
    });
    check.report_ready(true);
    progress.finish();
    return read.damaged ? exit_data : check.status;
}
