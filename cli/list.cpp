// `skorva list`: the names and fields of an archive's entries. The contents
// are skipped, not read: seeking over them on a seekable archive, reading and
// discarding them on a pipe. Nothing is digested; that is verify's job.
#include <ctime>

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
    line += size_field(node, options.human_sizes) + " " + iso_time(node.mtime.val) + " " + name;
    if (node.filetype.tag == softlink)
        line += " -> " + printable(node_target(node));
    else if (node.filetype.tag == hardlink)
        line += " link to " + printable(node_target(node));
    line += '\n';
    fputs(line.c_str(), stdout);
}

int run_list(const list_options &options) {
    archive_reader reader;
    if (const int status = reader.open(options.archive); status != exit_ok)
        return status;
    std::unique_ptr<char[]> unused;
    buffer_stream(stdout, output_buffer_size, unused);

    const auto read = reader.read_all({[&](const skorva_node &node, entry_contents *) {
        print_entry(node, options);
        if (standard_output_failed())
            reader.stop();
    }});
    const int status = read.damaged ? exit_data : exit_ok;
    if (!finish_standard_output())
        return exit_data;
    return status;
}
