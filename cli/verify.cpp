// `skorva verify`: read an archive whole, check every file's digest on worker
// threads, and check that extraction into an empty directory would take
// every entry. Problems are reported in archive order.
#include <climits>
#include <cstring>
#include <deque>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "commands.h"
#include "digest_stage.h"
#include "keys.h"
#include "member.h"
#include "reader.h"
#include "report.h"

namespace {

// The tree that extraction into an empty directory builds, as far as it
// decides what extraction refuses: the kind of each name it would create.
// A directory, once made, stays (extraction never replaces one), so every
// node has directories, and only directories, above it.
//
// Nodes are held as edges (parent, component), so that memory grows with the
// components the archive's names bring, never with the square of a deep
// name's length; the parent of the last entry is remembered, since most
// entries share it.
class tree_model {
  public:
    // The problems extraction would have with `node`, each a WHY for its name;
    // records what it would make.
    std::vector<std::string> check(const skorva_node &node);

  private:
    enum class kind : uint8_t { directory, symlink, other };
    using node_id = uint64_t;
    static constexpr node_id root = 0;

    std::optional<node_id> child(node_id parent, std::string_view component) const;
    node_id add(node_id parent, std::string_view component, kind k);
    // The directory that holds `name`, made where missing as extraction makes
    // it; or the reason extraction refuses to go there.
    std::variant<node_id, std::string> parent_dir(std::string_view name);
    // The node of `name`, only through directories; nullopt when none.
    std::optional<node_id> find(std::string_view name) const;
    std::optional<std::string> check_hard_link(const skorva_node &node) const;

    std::vector<kind> kinds_{kind::directory};       // by node, the root first
    std::unordered_map<std::string, node_id> edges_; // the parent's 8 bytes, a component
    std::string last_parent_;                        // the parent of the last entry,
    node_id last_parent_id_ = root;                  // a directory
};

std::string edge_key(uint64_t parent, std::string_view component) {
    std::string key(sizeof parent, '\0');
    memcpy(key.data(), &parent, sizeof parent);
    key += component;
    return key;
}

std::optional<tree_model::node_id> tree_model::child(node_id parent,
                                                     std::string_view component) const {
    const auto found = edges_.find(edge_key(parent, component));
    if (found == edges_.end())
        return std::nullopt;
    return found->second;
}

tree_model::node_id tree_model::add(node_id parent, std::string_view component, kind k) {
    const node_id id = (node_id)kinds_.size();
    kinds_.push_back(k);
    edges_.emplace(edge_key(parent, component), id);
    return id;
}

std::variant<tree_model::node_id, std::string> tree_model::parent_dir(std::string_view name) {
    const size_t slash = name.rfind('/');
    const std::string_view parent = slash == std::string_view::npos ? "" : name.substr(0, slash);
    if (parent == last_parent_)
        return last_parent_id_;
    node_id at = root;
    size_t start = 0;
    while (start < parent.size()) {
        size_t end = parent.find('/', start);
        if (end == std::string_view::npos)
            end = parent.size();
        const std::string_view component = parent.substr(start, end - start);
        const std::optional<node_id> next = child(at, component);
        if (!next) {
            at = add(at, component, kind::directory);
        } else if (kinds_[*next] == kind::symlink) {
            return "refusing to follow the symbolic link '" + printable(parent.substr(0, end)) +
                   "'";
        } else if (kinds_[*next] == kind::other) {
            return "'" + printable(parent.substr(0, end)) + "' is not a directory";
        } else {
            at = *next;
        }
        start = end + 1;
    }
    last_parent_ = parent;
    last_parent_id_ = at;
    return at;
}

std::optional<tree_model::node_id> tree_model::find(std::string_view name) const {
    node_id at = root;
    size_t start = 0;
    for (;;) {
        size_t end = name.find('/', start);
        if (end == std::string_view::npos)
            end = name.size();
        const std::optional<node_id> next = child(at, name.substr(start, end - start));
        if (!next)
            return std::nullopt;
        if (end == name.size())
            return next;
        if (kinds_[*next] != kind::directory)
            return std::nullopt;
        at = *next;
        start = end + 1;
    }
}

std::optional<std::string> tree_model::check_hard_link(const skorva_node &node) const {
    const std::string target = node_target(node);
    const char *why = nullptr;
    const auto safe = safe_member_name(target, &why);
    if (!safe)
        return std::string("hard link target: ") + why;
    const std::optional<node_id> found = find(*safe);
    if (!found)
        return "hard link to '" + printable(target) + "', which is no earlier entry";
    if (kinds_[*found] == kind::directory)
        return "hard link to '" + printable(target) + "', which is a directory";
    return std::nullopt;
}

// What the system refuses to make: symlink(2) takes no empty target and none
// of PATH_MAX bytes or more; no component of a name may pass NAME_MAX bytes.
std::optional<std::string> check_link_target(const std::string &target) {
    if (target.find('\0') != std::string::npos)
        return "refusing a link target that holds a NUL byte";
    if (target.empty())
        return "a symbolic link with an empty target cannot be made";
    if (target.size() >= PATH_MAX)
        return "a symbolic link target of " + std::to_string(target.size()) +
               " bytes cannot be made (at most " + std::to_string(PATH_MAX - 1) + ")";
    return std::nullopt;
}

std::optional<std::string> check_components(std::string_view name) {
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string_view::npos)
            end = name.size();
        if (end - start > NAME_MAX)
            return "a name component of " + std::to_string(end - start) +
                   " bytes cannot be made (at most " + std::to_string(NAME_MAX) + ")";
        start = end + 1;
    }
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
    if (auto too_long = check_components(*name)) {
        problems.push_back(std::move(*too_long));
        return problems;
    }
    const skorva_filetype type = node.filetype.tag;
    const auto parent = parent_dir(*name);
    if (const auto *refused = std::get_if<std::string>(&parent)) {
        problems.push_back(*refused);
        return problems;
    }
    std::optional<std::string> refused;
    if (type == hardlink)
        refused = check_hard_link(node);
    if (!refused && type == softlink)
        refused = check_link_target(node_target(node));

    const size_t slash = name->rfind('/');
    const std::string_view base = slash == std::string::npos
                                      ? std::string_view(*name)
                                      : std::string_view(*name).substr(slash + 1);
    const node_id dir = std::get<node_id>(parent);
    const std::optional<node_id> existing = child(dir, base);
    if (!refused && type != directory && existing && kinds_[*existing] == kind::directory)
        refused = "a directory of that name comes before it, and extraction keeps it";
    if (refused) {
        problems.push_back(std::move(*refused));
        return problems;
    }
    const kind k = type == directory  ? kind::directory
                   : type == softlink ? kind::symlink
                                      : kind::other;
    if (existing)
        kinds_[*existing] = k;
    else
        add(dir, base, k);
    return problems;
}

constexpr size_t max_pending = size_t{1} << 16;

// An entry whose report waits for its digest, or for an earlier one.
struct pending_entry {
    std::string name;
    std::vector<std::string> problems;
    bool digested;
    bool cut = false;        // the archive ends inside the contents
    bool undigested = false; // a regular file that carries no digest
};

class verifier {
  public:
    verifier(unsigned jobs, bool verbose) : stage_(jobs), verbose_(verbose) {}

    void entry(const skorva_node &node, entry_contents *contents);
    // Report every entry whose verdicts are known; with `wait`, all of them.
    void report_ready(bool wait);

    int status = exit_ok;
    uint64_t undigested = 0; // regular files whose digest is `skip`

  private:
    tree_model tree_;
    digest_stage stage_;
    std::deque<pending_entry> pending_;
    bool draining_ = false; // waiting for verdicts until half the bound is left
    bool verbose_;          // -v: a line for every entry
};

// Files this large are read by a worker where they lie in a seekable
// archive, while the reader goes on: one digest stream no longer holds up the
// others. Smaller ones are packed into the stage's buffers.
constexpr uint64_t read_in_place = uint64_t{1} << 20;

void verifier::entry(const skorva_node &node, entry_contents *contents) {
    pending_entry e{node_name(node), tree_.check(node), contents != nullptr};
    if (contents != nullptr && node.filetype.file.cksum.tag == skip) {
        undigested++;
        e.undigested = true;
    }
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
    if (verbose_ || !e.problems.empty() || e.digested || !pending_.empty())
        pending_.push_back(std::move(e));
    report_ready(false);
}

// -v: the entry and what was proven of it.
void print_verdict(const pending_entry &e, std::optional<digest_verdict> verdict) {
    const char *what = "sound";
    if (!e.problems.empty())
        what = "refused";
    else if (verdict == digest_verdict::differs)
        what = "damaged";
    else if (verdict == digest_verdict::unreadable)
        what = "unreadable";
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
        if (verbose_)
            print_verdict(e, verdict);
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

// What the seal proves beyond the read: the signature, against --key when
// given. The status it leads to.
static int check_signature(const archive_reader &reader, const verify_options &options,
                           const signing_key &key) {
    if (reader.seal() == seal_state::plain_end)
        reader.report_seal(); // what is proven, and what is not
    if (reader.seal() != seal_state::sound) {
        if (options.key.empty() || reader.seal() != seal_state::plain_end)
            return exit_ok; // reported by the reader where it is damage
        report(reader.label(), "the archive is not signed");
        return exit_data;
    }
    const skorva_seal &seal = reader.seal_record();
    if (!options.key.empty()) {
        const std::string problem = signature_problem(seal, *key.get());
        if (problem.empty())
            return exit_ok;
        report(reader.label(), problem);
        return exit_data;
    }
    if (seal.scheme == skorva_seal_ed25519)
        report(reader.label(), "note: the archive is signed; its signature is not checked "
                               "without --key PUB");
    return exit_ok;
}

int run_verify(const verify_options &options) {
    signing_key key;
    if (!options.key.empty() && !key.load(options.key, false))
        return exit_usage;
    archive_reader reader;
    if (const int status = reader.open(options.archive); status != exit_ok)
        return status;
    verifier check(options.jobs, options.verbose);
    const auto read = reader.read_all({
        [&](const skorva_node &node, entry_contents *contents) { check.entry(node, contents); },
        [&] { check.report_ready(true); },
    });
    check.report_ready(true);
    int status = read.damaged ? exit_data : check.status;
    if (check_signature(reader, options, key) != exit_ok)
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
