// `skorva list`: the names and fields of an archive's entries. The contents
// are skipped, not read: seeking over them on a seekable archive, reading and
// discarding them on a pipe. Nothing is digested; that is verify's job.
#include <algorithm>
#include <ctime>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "commands.h"
#include "extractor.h"
#include "format.h"
#include "member.h"
#include "reader.h"
#include "report.h"
#include "stream.h"
#include "xattr_text.h"

static constexpr size_t output_buffer_size = 1 << 16;

// Every attribute of an entry, a line each, in the order stored.
static std::string xattr_lines(const skorva_ext &ext) {
    std::string lines;
    for (size_t i = 0; i < ext.count; i++)
        lines += "  " + xattr_text(ext.attrs[i]) + "\n";
    return lines;
}

// True when the entry has an ACL beyond its permission bits.
static bool has_acl(const skorva_ext &ext) {
    return skorva_ext_find(&ext, "system.posix_acl_access") != nullptr ||
           skorva_ext_find(&ext, "system.posix_acl_default") != nullptr;
}

// The name bound to an id in the archive, or the number.
static std::string id_field(const skorva_ext_reader *bindings, bool owner, uint32_t id) {
    size_t len = 0;
    const char *name = bindings == nullptr ? nullptr
                       : owner             ? skorva_ext_reader_owner(bindings, id, &len)
                                           : skorva_ext_reader_group(bindings, id, &len);
    return name != nullptr ? printable(std::string(name, len)) : std::to_string(id);
}

// One line of list -l, in fields, so that a column can be as wide as its
// widest value.
struct long_row {
    std::string mode, uid, gid, major, minor, size, algorithm, rest; // rest: time, name, target
    std::string after; // lines printed after it (--xattrs)
    bool device = false;
};

// The algorithm of a regular file's digest; `-` for other kinds.
static const char *algorithm_field(const skorva_node &node) {
    if (node.filetype.tag != regular)
        return "-";
    const char *name = algorithm_name(node.filetype.file.cksum.tag);
    return name != nullptr ? name : algorithm_name(skip);
}

// The lines of list -l, aligned as ls -l aligns them: numbers and sizes to
// the right, the time and name after them. Rows are held until print(), as
// ls holds them, since a column's width is known only when all are seen.
class long_listing {
  public:
    // The entry `node` with its extension data `ext`; ids by the names in
    // `bindings` (null: numbers).
    void add(const skorva_node &node, const skorva_ext &ext, const skorva_ext_reader *bindings,
             const list_options &options) {
        const bool human = options.human_sizes;
        long_row r;
        r.mode = mode_string(node.mode.val, node.filetype.tag);
        if (has_acl(ext))
            r.mode += '+';
        r.uid = id_field(bindings, true, node.uid.val);
        r.gid = id_field(bindings, false, node.gid.val);
        r.device = node.filetype.tag == character || node.filetype.tag == block;
        if (r.device) {
            r.major = std::to_string(node.filetype.dev.major.val) + ",";
            r.minor = std::to_string(node.filetype.dev.minor.val);
        } else {
            r.size = node.filetype.tag == regular ? human
                                                        ? human_size(node.filetype.file.len.val)
                                                        : std::to_string(node.filetype.file.len.val)
                                                  : "0";
        }
        r.algorithm = algorithm_field(node);
        r.rest = (options.full_time ? stored_time_text(node.mtime.val, ext.nsec)
                                    : stored_time_text(node.mtime.val)) +
                 " " + printable(node_name(node));
        if (options.xattrs)
            r.after = xattr_lines(ext);
        if (node.filetype.tag == softlink)
            r.rest += " -> " + printable(node_target(node));
        else if (node.filetype.tag == hardlink)
            r.rest += " link to " + printable(node_target(node));
        widen(mode_, r.mode);
        widen(uid_, r.uid);
        widen(gid_, r.gid);
        widen(major_, r.major);
        widen(minor_, r.minor);
        widen(size_, r.size);
        widen(algorithm_, r.algorithm);
        rows_.push_back(std::move(r));
    }

    // Print the rows held and forget them.
    void print() {
        const size_t device = major_ + (minor_ > 0 ? minor_ + 1 : 0);
        const size_t size = std::max(size_, device);
        std::string line;
        for (const long_row &r : rows_) {
            line = r.mode;
            line.append(mode_ - r.mode.size(), ' ');
            pad(line, uid_, r.uid);
            pad(line, gid_, r.gid);
            if (r.device) {
                line.append(size - device, ' ');
                pad(line, major_, r.major);
                pad(line, minor_, r.minor);
            } else {
                pad(line, size, r.size);
            }
            line += ' ';
            line += r.algorithm;
            line.append(algorithm_ - r.algorithm.size(), ' ');
            line += ' ';
            line += r.rest;
            line += '\n';
            line += r.after;
            fputs(line.c_str(), stdout);
        }
        rows_.clear();
    }

  private:
    static void widen(size_t &width, const std::string &field) {
        width = std::max(width, field.size());
    }
    // A space, then `field` right-aligned in `width`.
    static void pad(std::string &line, size_t width, const std::string &field) {
        line += ' ';
        line.append(width - std::min(width, field.size()), ' ');
        line += field;
    }

    std::vector<long_row> rows_;
    size_t mode_ = 0, uid_ = 0, gid_ = 0, major_ = 0, minor_ = 0, size_ = 0, algorithm_ = 0;
};

// --digests: each file's digest as sha256sum, sha1sum or md5sum print it, so
// that their -c checks a tree extracted from the archive. A hard link is
// listed with the digest of the file it names. A name with a backslash, a
// newline or a carriage return is escaped as those tools escape it: the line
// starts with a backslash.
//
// Only what extraction into an empty directory would make is listed, as the
// library's extractor plans it (touching no disk): a file that extraction
// refuses (an absolute name, a `..` component, a name beneath a stored
// symbolic link) is reported in extraction's words and never printed, nor is
// one whose name is not in normal form, so that no line leads a checker
// outside the tree or through a link. A name that a later entry takes over
// is listed as that entry is, or not at all (a named pipe there would hold a
// checker up): the lines wait for the end of the archive.
class digest_lines {
  public:
    // False (reported) when the plan cannot be had.
    bool open() {
        const skorva_extract_options o{skorva_extract_plan_only, skorva_existing_replace, sink,
                                       this};
        skorva_extractor *ex = nullptr;
        if (skorva_extractor_open(nullptr, &o, &ex) != 0) {
            report_errno("list", ENOMEM);
            return false;
        }
        plan_.reset(ex);
        return true;
    }

    void entry(const skorva_node &node) {
        const std::string name = node_name(node);
        const skorva_cksum *sum = nullptr;
        if (node.filetype.tag == regular) {
            sum = &node.filetype.file.cksum;
            if (sum->tag == skip) {
                undigested_++;
                sum = nullptr;
            }
        } else if (node.filetype.tag == hardlink) {
            if (const auto found = sums_.find(node_target(node)); found != sums_.end())
                sum = &found->second;
        }
        listed_ = sum != nullptr;
        const char *why = nullptr;
        const std::optional<std::string> normal = extracted_name(name, &why);
        if (normal && *normal != name && listed_) {
            report(name, "name is not in normal form");
            refused_ = true;
            listed_ = false;
        }
        const skorva_cksum kept = sum != nullptr ? *sum : skorva_cksum{};
        if (skorva_extractor_put(plan_.get(), &node) != 0 || !normal)
            return; // refused: nothing is made at the name
        // The entry takes the name over from whatever stood there.
        if (const auto earlier = line_at_.find(*normal); earlier != line_at_.end()) {
            lines_[earlier->second].clear();
            line_at_.erase(earlier);
        }
        sums_.erase(*normal);
        if (node.filetype.tag == regular && sum != nullptr)
            sums_.emplace(*normal, kept);
        if (listed_) {
            line_at_.emplace(*normal, lines_.size());
            lines_.push_back(line(kept, name));
        }
    }

    // Print the lines of what is listed.
    void print() const {
        for (const std::string &l : lines_)
            fwrite(l.data(), 1, l.size(), stdout);
    }
    uint64_t undigested() const { return undigested_; }
    // True when a file was refused (and reported).
    bool refused() const { return refused_; }

  private:
    static void sink(const skorva_extract_report *r, void *context) {
        auto *self = static_cast<digest_lines *>(context);
        // Only a refusal of what would be listed is this command's to report.
        if (r->result == 0 || !self->listed_)
            return;
        report(std::string_view(r->name, r->name_len), report_why(*r));
        self->refused_ = true;
    }

    static std::string line(const skorva_cksum &sum, const std::string &name) {
        std::string line, shown;
        bool escaped = false;
        for (const char c : name) {
            if (c == '\\' || c == '\n' || c == '\r') {
                escaped = true;
                shown += '\\';
                shown += c == '\\' ? '\\' : c == '\n' ? 'n' : 'r';
            } else {
                shown += c;
            }
        }
        if (escaped)
            line += '\\';
        char hex[3];
        const size_t n = skorva_digest_size(sum.tag);
        for (size_t i = 0; i < n; i++) {
            snprintf(hex, sizeof hex, "%02x", sum.sum.sha256[i]);
            line += hex;
        }
        line += "  " + shown + "\n";
        return line;
    }

    ExtractorPtr plan_;
    bool listed_ = false; // the entry being planned would be listed
    bool refused_ = false;
    std::unordered_map<std::string, skorva_cksum> sums_; // of the files the plan holds
    std::vector<std::string> lines_;                     // empty: taken over by a later entry
    std::unordered_map<std::string, size_t> line_at_;    // the line of each name listed
    uint64_t undigested_ = 0;
};

int run_list(const list_options &options) {
    archive_reader reader(report);
    reader.on_out_of_memory(exit_out_of_memory);
    if (const int status = reader.open(options.archive); status != exit_ok)
        return status;
    std::unique_ptr<char[]> unused;
    buffer_stream(stdout, output_buffer_size, unused);

    member_selection selection(options.names, options.wildcards);
    digest_lines digests;
    if (options.digests && !digests.open())
        return exit_data;
    long_listing listing;
    // One thread writes the lines: holding the stream's lock makes each
    // call's own locking cheap once the process has other threads.
    flockfile(stdout);
    const auto read = reader.read_all(
        {[&](const skorva_node &node, entry_contents *) {
             if (!selection.everything()) {
                 const char *why = nullptr;
                 const std::optional<std::string> name = extracted_name(node_name(node), &why);
                 if (!selection.selects(name ? *name : node_name(node)))
                     return;
             }
             if (options.digests) {
                 digests.entry(node);
                 return;
             }
             if (options.long_form) {
                 listing.add(node, reader.extension(),
                             options.numeric_owner ? nullptr : reader.bindings(), options);
                 return;
             }
             const std::string_view shown = node_name_view(node);
             if (shown_as_is(shown))
                 fwrite(shown.data(), 1, shown.size(), stdout);
             else
                 fputs(printable(shown).c_str(), stdout);
             putchar('\n');
             if (options.xattrs)
                 fputs(xattr_lines(reader.extension()).c_str(), stdout);
             if (standard_output_failed())
                 reader.stop();
         },
         // A report follows the lines of the entries before it.
         [&] { listing.print(); }});
    listing.print();
    digests.print();
    funlockfile(stdout);
    int status = read.damaged || digests.refused() ? exit_data : exit_ok;
    if (read.reached_end && reader.seal() == seal_state::plain_end) {
        fflush(stdout);
        reader.report_seal(); // a note: what the listing cannot vouch for
    }
    if (digests.undigested() > 0)
        report(reader.label(),
               std::to_string(digests.undigested()) +
                   (digests.undigested() == 1 ? " file carries no digest and is not listed"
                                              : " files carry no digest and are not listed"));
    for (const std::string &name : selection.unmatched()) {
        fflush(stdout);
        report(name, "not found in archive");
        status = exit_data;
    }
    if (!finish_standard_output())
        return exit_data;
    return status;
}
