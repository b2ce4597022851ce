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
#include "keys.h"
#include "progress.h"
#include "reader.h"
#include "report.h"
#include "zstd_stream.h"

namespace {

constexpr size_t max_pending = size_t{1} << 16;

// An entry whose plan waits for its digest, or for an earlier one: its head
// with the name and target in strings of its own (the reader's node is gone
// by then).
struct pending_entry {
    skorva_node head;
    std::string name;
    std::string target;
    bool digested;
    bool cut = false;        // the archive ends inside the contents
    bool undigested = false; // a regular file that carries no digest
    bool uncovered = false;  // with a key: contents the signature does not cover

    // The head as the extractor takes it, pointing into this entry.
    skorva_node node() const;
};

pending_entry pending_of(const skorva_node &node, bool digested) {
    pending_entry e{node, node_name(node), {}, digested};
    if (node.filetype.tag == hardlink || node.filetype.tag == softlink)
        e.target = node_target(node);
    return e;
}

skorva_node pending_entry::node() const {
    skorva_node n = head;
    n.name.name = const_cast<char *>(name.data());
    n.name.len.val = (uint16_t)name.size();
    if (n.filetype.tag == hardlink || n.filetype.tag == softlink) {
        n.filetype.target.name = const_cast<char *>(target.data());
        n.filetype.target.len.val = (uint16_t)target.size();
    } else if (n.filetype.tag == regular) {
        n.filetype.file.data = nullptr;
    }
    return n;
}

// An extraction into an empty directory, planned: the library's extractor
// meets every entry in archive order, each once its contents' verdict is
// known, touches no disk, and reports what it would refuse in the words of
// extraction. A name that extraction would change (`a//b` for `a/b`) is
// extracted, but no writer of this format stores one: it is reported too.
class extraction_plan {
  public:
    // False (reported) when the plan cannot be had.
    bool open();
    // Plan `e`, whose contents (a regular file's) got `verdict`. False when
    // a problem was reported.
    bool plan(const pending_entry &e, std::optional<digest_verdict> verdict);

  private:
    static void sink(const skorva_extract_report *r, void *context);
    void plan_file(const pending_entry &e, const skorva_node &head, digest_verdict verdict);

    ExtractorPtr ex_;
    bool problems_ = false;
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
    report(std::string_view(r->name, r->name_len), report_why(*r));
    if (r->result != 0)
        static_cast<extraction_plan *>(context)->problems_ = true;
}

bool extraction_plan::plan(const pending_entry &e, std::optional<digest_verdict> verdict) {
    problems_ = false;
    const char *why = nullptr;
    if (const std::optional<std::string> name = extracted_name(e.name, &why);
        name && *name != e.name) {
        report(e.name, "name is not in normal form");
        problems_ = true;
    }
    const skorva_node head = e.node();
    if (head.filetype.tag == regular)
        plan_file(e, head, verdict.value_or(digest_verdict::cut));
    else
        skorva_extractor_put(ex_.get(), &head);
    return !problems_;
}

// A regular file ends with the verdict on its contents, which the plan
// reports as extraction does when they differ. Contents that could not be
// read make nothing; those the archive cut short are the reader's to report
// (the archive ends there).
void extraction_plan::plan_file(const pending_entry &e, const skorva_node &head,
                                digest_verdict verdict) {
    const int rc = skorva_extractor_begin_unchecked(ex_.get(), &head);
    if (rc == 0 && (verdict == digest_verdict::sound || verdict == digest_verdict::differs)) {
        skorva_extractor_end_checked(ex_.get(), verdict == digest_verdict::sound ? 0 : 1);
        return;
    }
    skorva_extractor_abandon(ex_.get());
    if (verdict == digest_verdict::differs) {
        // Extraction refuses the entry before its contents; verify checks them still.
        report_bad_contents(e.name);
        problems_ = true;
    } else if (verdict == digest_verdict::unreadable && !e.cut) {
        report(e.name,
               "contents could not be read: a read error, or the archive shrank while read");
        problems_ = true;
    }
}

class verifier {
  public:
    // `keyed`: a key must have signed the archive, so every file's contents
    // must be covered by its signature.
    verifier(unsigned jobs, bool verbose, bool keyed)
        : stage_(jobs), verbose_(verbose), keyed_(keyed) {}

    bool open() { return plan_.open(); }
    void entry(const skorva_node &node, entry_contents *contents);
    // Plan every entry whose verdicts are known; with `wait`, all of them.
    void report_ready(bool wait);

    int status = exit_ok;
    uint64_t undigested = 0; // regular files whose digest is `skip`

  private:
    void plan(const pending_entry &e, std::optional<digest_verdict> verdict);

    extraction_plan plan_;
    digest_stage stage_;
    std::deque<pending_entry> pending_;
    bool draining_ = false; // waiting for verdicts until half the bound is left
    bool verbose_;          // -v: a line for every entry
    bool keyed_;
};

// Files this large are read by a worker where they lie in a seekable
// archive, while the reader goes on: one digest stream no longer holds up the
// others. Smaller ones are packed into the stage's buffers.
constexpr uint64_t read_in_place = uint64_t{1} << 20;

void verifier::entry(const skorva_node &node, entry_contents *contents) {
    pending_entry e = pending_of(node, contents != nullptr);
    if (contents != nullptr && node.filetype.file.cksum.tag == skip) {
        undigested++;
        e.undigested = true;
    }
    e.uncovered = keyed_ && !archive_reader::signature_covers(node);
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
    if (!e.digested && pending_.empty()) {
        plan(e, std::nullopt);
        return;
    }
    pending_.push_back(std::move(e));
    report_ready(false);
}

// Plan the entry; with -v, print it and what was proven of it.
void verifier::plan(const pending_entry &e, std::optional<digest_verdict> verdict) {
    const bool planned = plan_.plan(e, verdict);
    if (e.uncovered)
        report(e.name, archive_reader::uncovered_text); // extraction under the key refuses it
    if (!planned || e.uncovered)
        status = exit_data;
    if (!verbose_)
        return;
    const char *what = "sound";
    if (verdict == digest_verdict::differs)
        what = "damaged";
    else if (verdict == digest_verdict::unreadable || verdict == digest_verdict::cut)
        what = "unreadable";
    else if (!planned)
        what = "refused";
    else if (e.uncovered)
        what = "not covered by the signature";
    else if (e.undigested)
        what = "no digest: contents not checked";
    printf("%s: %s\n", printable(e.name).c_str(), what);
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
        plan(e, verdict);
        pending_.pop_front();
    }
}

} // namespace

// The archive's digest, as `sha256:HEX`.
static std::string seal_digest(const skorva_seal &seal) {
    std::string text = "sha256:";
    char hex[3];
    for (uint8_t b : seal.heads.sum.sha256) {
        snprintf(hex, sizeof hex, "%02x", b);
        text += hex;
    }
    return text;
}

// What the end of the archive proves beyond the read: an unsealed archive
// is noted, the signature checked against --key when given, and otherwise
// what the seal cannot prove is noted. The status it leads to.
static int check_seal(const archive_reader &reader, const verify_options &options,
                      const signing_key &key) {
    if (reader.seal() == seal_state::plain_end)
        reader.report_seal(); // what is proven, and what is not
    if (!reader.accepted(options.key.empty() ? nullptr : key.get(), true))
        return exit_data; // damage is the reader's to report, where it is met
    if (!options.key.empty() || reader.seal() != seal_state::sound)
        return exit_ok;
    if (reader.seal_record().scheme == skorva_seal_ed25519)
        report(reader.label(),
               "note: the archive is signed; its signature is not checked without --key PUB");
    else if (options.verbose)
        report(reader.label(), "note: the archive is sealed but not signed: the seal proves "
                               "it against damage, not against whoever could rewrite it");
    return exit_ok;
}

int run_verify(const verify_options &options) {
    zstd_limit_decoders(options.jobs);
    signing_key key;
    if (!options.key.empty() && !key.load(options.key, false))
        return exit_usage;
    archive_reader reader(report);
    reader.on_out_of_memory(exit_out_of_memory);
    if (const int status = reader.open(options.archive); status != exit_ok)
        return status;
    verifier check(options.jobs, options.verbose, !options.key.empty());
    if (!check.open())
        return exit_data;
    progress_line progress(reader.size());
    reader.show_progress(progress.reader_hooks());
    const auto read = reader.read_all({
        [&](const skorva_node &node, entry_contents *contents) { check.entry(node, contents); },
        [&] { check.report_ready(true); },
    });
    check.report_ready(true);
    progress.finish();
    int status = read.damaged ? exit_data : check.status;
    if (check_seal(reader, options, key) != exit_ok)
        status = exit_data;
    if (check.undigested > 0)
        report(reader.label(),
               std::to_string(check.undigested) +
                   (check.undigested == 1
                        ? " file carries no digest: its contents are not checked"
                        : " files carry no digest: their contents are not checked"));
    if (options.verbose && reader.seal() == seal_state::sound)
        printf("%s\n", seal_digest(reader.seal_record()).c_str());
    fflush(stdout);
    return status;
}
