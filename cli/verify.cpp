// `skorva verify`: read an archive whole, check every file's digest on worker
// threads, and check that extraction into an empty directory would take
// every entry. Problems are reported in archive order.
#include <deque>
#include <unordered_map>

#include "commands.h"
#include "digest_stage.h"
#include "member.h"
#include "reader.h"
#include "report.h"

namespace {

// The tree that extraction into an empty directory builds, as far as it
// decides what extraction refuses: the kind of each name it would create.
// A directory, once made, stays (extraction never replaces one), so every
// name recorded here has directories, and only directories, above it.
class tree_model {
  public:
    // The problems extraction would have with `node`, each a WHY for its name;
    // records what it would make.
    std::vector<std::string> check(const skorva_node &node);

  private:
    enum class kind : uint8_t { directory, symlink, other };
    std::optional<std::string> check_parents(const std::string &name);
    std::optional<std::string> check_hard_link(const skorva_node &node);

    std::unordered_map<std::string, kind> made_;
};

std::string parent_of(const std::string &name) {
    const size_t slash = name.rfind('/');
    return slash == std::string::npos ? std::string() : name.substr(0, slash);
}

// The directories above `name`: an existing ancestor must be a directory;
// missing ones are made, as extraction makes them.
std::optional<std::string> tree_model::check_parents(const std::string &name) {
    std::vector<std::string> missing;
    for (std::string p = parent_of(name); !p.empty(); p = parent_of(p)) {
        const auto found = made_.find(p);
        if (found == made_.end()) {
            missing.push_back(p);
            continue;
        }
        if (found->second == kind::symlink)
            return "refusing to follow the symbolic link '" + printable(p) + "'";
        if (found->second == kind::other)
            return "'" + printable(p) + "' is not a directory";
        break; // a directory: everything above it is one too
    }
    for (std::string &p : missing)
        made_.emplace(std::move(p), kind::directory);
    return std::nullopt;
}

std::optional<std::string> tree_model::check_hard_link(const skorva_node &node) {
    const std::string target = node_target(node);
    const char *why = nullptr;
    const auto safe = safe_member_name(target, &why);
    if (!safe)
        return std::string("hard link target: ") + why;
    const auto found = made_.find(*safe);
    if (found == made_.end())
        return "hard link to '" + printable(target) + "', which is no earlier entry";
    if (found->second == kind::directory)
        return "hard link to '" + printable(target) + "', which is a directory";
    return std::nullopt;
}

std::vector<std::string> tree_model::check(const skorva_node &node) {
    std::vector<std::string> problems;
    const std::string stored = node_name(node);
    const char *why = nullptr;
    const auto name = safe_member_name(stored, &why);
    if (!name) {
        problems.emplace_back(why);
        return problems;
    }
    if (*name != stored)
        problems.emplace_back("name is not in normal form");
    const skorva_filetype type = node.filetype.tag;
    std::optional<std::string> refused = check_parents(*name);
    if (!refused && type == hardlink)
        refused = check_hard_link(node);
    if (!refused && type == softlink && node_target(node).find('\0') != std::string::npos)
        refused = "refusing a link target that holds a NUL byte";
    const auto existing = made_.find(*name);
    if (!refused && type != directory && existing != made_.end() &&
        existing->second == kind::directory)
        refused = "a directory of that name comes before it, and extraction keeps it";
    if (refused) {
        problems.push_back(std::move(*refused));
        return problems;
    }
    made_[*name] = type == directory  ? kind::directory
                   : type == softlink ? kind::symlink
                                      : kind::other;
    return problems;
}

// An entry whose report waits for its digest, or for an earlier one.
struct pending_entry {
    std::string name;
    std::vector<std::string> problems;
    bool digested;
    bool cut = false; // the archive ends inside the contents
};

class verifier {
  public:
    explicit verifier(unsigned jobs) : stage_(jobs) {}

    void entry(const skorva_node &node, entry_contents *contents);
    // Report every entry whose verdicts are known; with `wait`, all of them.
    void report_ready(bool wait);

    int status = exit_ok;

  private:
    tree_model tree_;
    digest_stage stage_;
    std::deque<pending_entry> pending_;
};

// Files this large are read by a worker where they lie in a seekable
// archive, while the reader goes on: one digest stream no longer holds up the
// others. Smaller ones are packed into the stage's buffers.
constexpr uint64_t read_in_place = uint64_t{1} << 20;

void verifier::entry(const skorva_node &node, entry_contents *contents) {
    pending_entry e{node_name(node), tree_.check(node), contents != nullptr};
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
            verdict = wait ? stage_.wait() : stage_.poll();
            if (!verdict)
                return;
        }
        for (const std::string &why : e.problems)
            report(e.name, why);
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
    const auto read = reader.read_all({
        [&](const skorva_node &node, entry_contents *contents) { check.entry(node, contents); },
        [&] { check.report_ready(true); },
    });
    check.report_ready(true);
    return read.damaged ? exit_data : check.status;
}
