// `skorva list`: the names and fields of an archive's entries. The contents
// are skipped, not read: seeking over them on a seekable archive, reading and
// discarding them on a pipe. Nothing is digested; that is verify's job.
#include <ctime>
#include <string>
#include <unordered_map>

#include "commands.h"
#include "member.h"
#include "reader.h"
#include "report.h"
#include "stream.h"

static constexpr size_t output_buffer_size = 1 << 16;

static std::string iso_time(uint64_t seconds) {
    const time_t t = (time_t)seconds;
    struct tm tm;
    char buf[64];
    if ((uint64_t)t != seconds || gmtime_r(&t, &tm) == nullptr ||
        strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0)
        return std::to_string(seconds);
    return buf;
}

static std::string size_field(const skorva_node &node, bool human) {
    switch (node.filetype.tag) {
    case regular:
        return human ? human_size(node.filetype.file.len.val)
                     : std::to_string(node.filetype.file.len.val);
    case character:
    case block:
        return std::to_string(node.filetype.dev.major.val) + "," +
               std::to_string(node.filetype.dev.minor.val);
    default:
        return "0";
    }
}

// The algorithm of a regular file's digest; `-` for other kinds.
static const char *algorithm_field(const skorva_node &node) {
    if (node.filetype.tag != regular)
        return "-";
    switch (node.filetype.file.cksum.tag) {
    case md5:
        return "md5";
    case sha1:
        return "sha1";
    case sha256:
        return "sha256";
    default:
        return "none";
    }
}

static void print_entry(const skorva_node &node, const list_options &options) {
    const std::string name = printable(node_name(node));
    if (!options.long_form) {
        fputs(name.c_str(), stdout);
        putchar('\n');
        return;
    }
    std::string line = mode_string(node.mode.val, node.filetype.tag);
    char ids[64];
    snprintf(ids, sizeof ids, " %u %u ", node.uid.val, node.gid.val);
    line += ids;
    line += size_field(node, options.human_sizes) + " " + algorithm_field(node) + " " +
            iso_time(node.mtime.val) + " " + name;
    if (node.filetype.tag == softlink)
        line += " -> " + printable(node_target(node));
    else if (node.filetype.tag == hardlink)
        line += " link to " + printable(node_target(node));
    line += '\n';
    fputs(line.c_str(), stdout);
}

// --digests: each file's digest as sha256sum, sha1sum or md5sum print it, so
// that their -c checks a tree extracted from the archive. A hard link is
// listed with the digest of the file it names. A name with a backslash, a
// newline or a carriage return is escaped as those tools escape it: the line
// starts with a backslash.
class digest_lines {
  public:
    void entry(const skorva_node &node) {
        const skorva_cksum *sum = nullptr;
        const std::string name = node_name(node);
        if (node.filetype.tag == regular) {
            sum = &node.filetype.file.cksum;
            if (sum->tag == skip) {
                undigested_++;
                return;
            }
            sums_[name] = *sum;
        } else if (node.filetype.tag == hardlink) {
            const auto found = sums_.find(node_target(node));
            if (found == sums_.end())
                return;
            sum = &found->second;
        } else {
            return;
        }
        print(*sum, name);
    }
    uint64_t undigested() const { return undigested_; }

  private:
    static void print(const skorva_cksum &sum, const std::string &name) {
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
        fwrite(line.data(), 1, line.size(), stdout);
    }

    std::unordered_map<std::string, skorva_cksum> sums_; // of the files listed so far
    uint64_t undigested_ = 0;
};

int run_list(const list_options &options) {
    archive_reader reader;
    if (const int status = reader.open(options.archive); status != exit_ok)
        return status;
    std::unique_ptr<char[]> unused;
    buffer_stream(stdout, output_buffer_size, unused);

    digest_lines digests;
    const auto read = reader.read_all({[&](const skorva_node &node, entry_contents *) {
        if (options.digests)
            digests.entry(node);
        else
            print_entry(node, options);
        if (standard_output_failed())
            reader.stop();
    }});
    const int status = read.damaged ? exit_data : exit_ok;
    if (digests.undigested() > 0)
        report(reader.label(),
               std::to_string(digests.undigested()) +
                   (digests.undigested() == 1 ? " file carries no digest and is not listed"
                                              : " files carry no digest and are not listed"));
    if (!finish_standard_output())
        return exit_data;
    return status;
}
