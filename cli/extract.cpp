// `skorva extract`: the library's extractor (extract.h) does the safe work of
// putting entries beneath DIR; this command picks the entries, prints the
// messages and decides the exit status. SIGINT and SIGTERM remove the
// temporary of the entry in progress before the command exits.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "extract.h"
#include "handles.h"
#include "member.h"
#include "reader.h"
#include "report.h"

namespace {

struct ExtractorCloser {
    void operator()(skorva_extractor *ex) const { skorva_extractor_close(ex); }
};
using ExtractorPtr = std::unique_ptr<skorva_extractor, ExtractorCloser>;

// The extractor a signal handler cleans up after.
std::atomic<skorva_extractor *> interrupted_extractor{nullptr};

extern "C" void on_signal(int sig) {
    skorva_extractor_remove_temporary(interrupted_extractor.load());
    _exit(128 + sig);
}

// Handlers for SIGINT and SIGTERM while `ex` works; the previous ones come
// back when this goes out of scope.
class signal_guard {
  public:
    explicit signal_guard(skorva_extractor *ex) {
        interrupted_extractor.store(ex);
        struct sigaction sa {};
        sa.sa_handler = on_signal;
        sigemptyset(&sa.sa_mask);
        sigaddset(&sa.sa_mask, SIGINT);
        sigaddset(&sa.sa_mask, SIGTERM);
        sigaction(SIGINT, &sa, &old_int_);
        sigaction(SIGTERM, &sa, &old_term_);
    }
    ~signal_guard() {
        sigaction(SIGINT, &old_int_, nullptr);
        sigaction(SIGTERM, &old_term_, nullptr);
        interrupted_extractor.store(nullptr);
    }
    signal_guard(const signal_guard &) = delete;
    signal_guard &operator=(const signal_guard &) = delete;

  private:
    struct sigaction old_int_ {};
    struct sigaction old_term_ {};
};

class extraction {
  public:
    explicit extraction(const extract_options &options) : options_(options) {
        for (const std::string &n : options_.names)
            selections_.push_back(name_for_path(n).name);
        matched_.assign(selections_.size(), false);
    }

    // Open DIR; false (reported) when it cannot be.
    bool open();
    // One entry's head; `contents` for a regular file, else null.
    void entry(const skorva_node &node, entry_contents *contents);
    // Directory fix-ups; NAMEs that selected nothing.
    void finish();

    skorva_extractor *extractor() const { return ex_.get(); }
    int status = exit_ok;

  private:
    static void sink(const skorva_extract_report *r, void *context);
    bool selected(const std::string &name);
    int put_file(const skorva_node &head, entry_contents &contents);

    const extract_options &options_;
    ExtractorPtr ex_;
    std::vector<std::string> selections_;
    std::vector<bool> matched_;
};

void extraction::sink(const skorva_extract_report *r, void *context) {
    auto *self = static_cast<extraction *>(context);
    std::string why = r->why;
    if (r->subject != nullptr)
        why += printable(std::string_view(r->subject, r->subject_len));
    why += r->why_end;
    const std::string_view name(r->name, r->name_len);
    fflush(stdout);
    if (r->error != 0)
        report_errno(name, why, r->error);
    else
        report(name, why);
    if (r->result != 0)
        self->status = exit_data;
}

bool extraction::open() {
    const std::string dir = options_.directory.empty() ? "." : options_.directory;
    skorva_extract_options o{};
    if (geteuid() == 0)
        o.flags |= skorva_extract_same_owner;
    o.existing = skorva_existing_replace;
    o.sink = sink;
    o.context = this;
    skorva_extractor *ex = nullptr;
    const int rc = skorva_extractor_open(dir.c_str(), &o, &ex);
    if (rc != 0) {
        report_errno(dir, rc == -1 ? ENOMEM : errno);
        return false;
    }
    ex_.reset(ex);
    return true;
}

bool extraction::selected(const std::string &name) {
    if (selections_.empty())
        return true;
    bool any = false;
    for (size_t i = 0; i < selections_.size(); i++) {
        if (selections_[i].empty() || name_selected(name, selections_[i])) {
            matched_[i] = true;
            any = true;
        }
    }
    return any;
}

// Contents in chunks into the open entry. An archive cut short drops the
// entry (the reader reports the archive).
int extraction::put_file(const skorva_node &head, entry_contents &contents) {
    static constexpr size_t chunk_size = size_t{1} << 20;
    static const std::unique_ptr<uint8_t[]> chunk(new uint8_t[chunk_size]);
    const int rc = skorva_extractor_begin(ex_.get(), &head);
    if (rc != 0) {
        skorva_extractor_abandon(ex_.get());
        return rc; // the contents are skipped by the reader
    }
    while (contents.left() > 0) {
        const size_t n = contents.read(chunk.get(), chunk_size);
        if (contents.cut()) {
            skorva_extractor_abandon(ex_.get());
            status = exit_data;
            return 1;
        }
        if (skorva_extractor_write(ex_.get(), chunk.get(), n) != 0)
            break; // failed and reported; the rest is skipped
    }
    return skorva_extractor_end(ex_.get());
}

void extraction::entry(const skorva_node &node, entry_contents *contents) {
    const char *why = nullptr;
    const std::optional<std::string> name = safe_member_name(node_name(node), &why);
    // A refused name is the extractor's to report, selected or not.
    if (name && !selected(*name)) {
        skorva_extractor_pass(ex_.get(), &node);
        return;
    }
    const int rc =
        contents != nullptr ? put_file(node, *contents) : skorva_extractor_put(ex_.get(), &node);
    if (rc == 0 && name && options_.verbose)
        printf("%s\n", printable(*name).c_str());
}

void extraction::finish() {
    skorva_extractor_finish(ex_.get());
    for (size_t i = 0; i < selections_.size(); i++) {
        if (!matched_[i]) {
            report(options_.names[i], "not found in archive");
            status = exit_data;
        }
    }
}

} // namespace

int run_extract(const extract_options &options) {
    archive_reader reader;
    if (const int status = reader.open(options.archive); status != exit_ok)
        return status;
    extraction out(options);
    if (!out.open())
        return exit_usage;
    signal_guard guard(out.extractor());

    const auto read = reader.read_all(
        {[&](const skorva_node &node, entry_contents *contents) { out.entry(node, contents); }});
    if (read.damaged)
        out.status = exit_data;
    out.finish();
    if (!finish_standard_output())
        out.status = exit_data;
    return out.status;
}
