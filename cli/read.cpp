// `skorva list` and `skorva verify`: read an archive from start to end node.
#include "commands.h"

#include <ctime>
#include <unordered_set>

#include "member.h"
#include "reader.h"
#include "report.h"
#include "stream.h"

static constexpr size_t output_buffer_size = 1 << 16;

// Falls back to the plain number when the value does not fit time_t or cannot be converted to a
// date; 86400 gives 1970-01-02T00:00:00Z.
static std::string iso_time(uint64_t seconds) {
    const time_t t = (time_t)seconds;
    struct tm tm;
    char buf[64];
    if ((uint64_t)t != seconds || gmtime_r(&t, &tm) == nullptr ||
        strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0)
        return std::to_string(seconds);
    return buf;
}

// Devices show major and minor, such as "8,1", in place of a length.
static std::string size_field(const skorva_node &node) {
    switch (node.filetype.tag) {
    case regular:
        return std::to_string(node.filetype.file.len.val);
    case character:
    case block:
        return std::to_string(node.filetype.dev.major.val) + "," +
               std::to_string(node.filetype.dev.minor.val);
    default:
        return "0";
    }
}

static void print_entry(const skorva_node &node, bool long_form) {
    const std::string name = printable(node_name(node));
    if (!long_form) {
        printf("%s\n", name.c_str());
        return;
    }
    std::string line = mode_string(node.mode.val, node.filetype.tag);
    char ids[64];
    snprintf(ids, sizeof ids, " %u %u ", node.uid.val, node.gid.val);
    line += ids;
    line += size_field(node) + " " + iso_time(node.mtime.val) + " " + name;
    if (node.filetype.tag == softlink)
        line += " -> " + printable(node_target(node));
    else if (node.filetype.tag == hardlink)
        line += " link to " + printable(node_target(node));
    printf("%s\n", line.c_str());
}

int run_list(const list_options &options) {
    archive_reader reader;
    if (const int status = reader.open(options.archive); status != exit_ok)
        return status;
    std::unique_ptr<char[]> unused;
    buffer_stream(stdout, output_buffer_size, unused);

    // The flag passed with each node is ignored, so an entry is listed whatever it says; damage
    // shows in the exit status instead.
    const auto read = reader.read_all(
        [&](const skorva_node &node, bool) { print_entry(node, options.long_form); });
    int status = read.damaged ? exit_data : exit_ok;
    // Lines still buffered are written here, while a failure can still change the exit status.
    if (fflush(stdout) != 0) {
        report_errno("standard output", errno);
        return exit_data;
    }
    return status;
}

// Checks beyond the records themselves: a sound archive holds only names that
// extraction accepts, and hard links that name an entry stored before them.
static bool entry_sound(const skorva_node &node, std::unordered_set<std::string> &seen) {
    const char *why = nullptr;
    const std::string name = node_name(node);
    const auto safe = safe_member_name(name, &why);
    bool sound = true;
    // A refused name is reported with the text in why, an accepted one when its normal form is
    // spelled differently. The link test below runs either way, so one entry can yield two
    // reports.
    if (!safe || *safe != name) {
        report(name, safe ? "name is not in normal form" : why);
        sound = false;
    }
    // The entry's own name is added after this test, so a hard link to itself fails. With regular
    // file "a" stored first, "b" linking to "a" passes; in the reverse order it is reported.
    if (node.filetype.tag == hardlink && seen.count(node_target(node)) == 0) {
        report(name,
               "hard link to '" + printable(node_target(node)) + "', which is no earlier entry");
        sound = false;
    }
    // Directories are left out, so a hard link to one is reported. An entry that failed is still
    // added, which keeps later links to it from being reported on its account.
    if (node.filetype.tag != directory)
        seen.insert(name);
    return sound;
}

int run_verify(const verify_options &options) {
    archive_reader reader;
    if (const int status = reader.open(options.archive); status != exit_ok)
        return status;

    int status = exit_ok;
    std::unordered_set<std::string> seen;
    const auto read = reader.read_all([&](const skorva_node &node, bool sound) {
        // Entries not flagged sound skip these checks and stay out of seen, so a later hard link
        // to one is reported unless another entry supplied that name.
        if (sound && !entry_sound(node, seen))
            status = exit_data;
    });
    if (read.damaged)
        status = exit_data;
    // Data counts as trailing just when an end node was reached; a read that stopped earlier has
    // no such point.
    if (read.reached_end && reader.trailing_data()) {
        report(reader.label(), "data after the end node");
        status = exit_data;
    }
    return status;
}
