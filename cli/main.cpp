// The skorva command: create, list, verify and extract archives.
//
// Each command has one entry in `commands`: its synopsis, its help, and the
// function that parses its options. A command's options are parsed with
// getopt_long (GNU order: options may follow the other arguments, `--` ends
// them); to add an option, add it to the command's short string and long
// table, its case in the parser, and its line in the help text.
#include <getopt.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "commands.h"
#include "report.h"
#include "zstd_stream.h"

#ifndef SKORVA_VERSION
#define SKORVA_VERSION "0.1.0"
#endif

namespace {

constexpr unsigned max_jobs = 1024;

// Long options without a short name; the ones with one use the character.
enum option_id : int {
    opt_help = 256,
    opt_digest,
    opt_jobs,
    opt_zstd,
    opt_no_same_owner,
    opt_no_special,
    opt_skip_old_files,
    opt_strip_components,
    opt_exclude,
    opt_exclude_from,
    opt_null,
    opt_one_file_system,
    opt_owner,
    opt_group,
    opt_mtime,
    opt_overwrite,
};

struct command_info {
    const char *name;
    const char *synopsis; // the usage line after "skorva NAME"
    const char *help;     // what it does and its options
    int (*parse)(int argc, char **argv);
};

const command_info *find_command(std::string_view name);
void print_usage(FILE *out);

int usage_error(std::string_view why) {
    if (!why.empty())
        fprintf(stderr, "skorva: %.*s\n", (int)why.size(), why.data());
    print_usage(stderr);
    return exit_usage;
}

// `skorva NAME --help` and `skorva help NAME`.
int command_help(const command_info &c) {
    printf("usage: skorva %s %s\n\n%s", c.name, c.synopsis, c.help);
    return exit_ok;
}

// The long options of `table` that `name` (without its "--") is or
// abbreviates: the one it names exactly, or every one it begins.
std::vector<const option *> long_matches(const option *table, std::string_view name) {
    std::vector<const option *> found;
    for (const option *o = table; o->name != nullptr; o++) {
        if (name == o->name)
            return {o};
        if (std::string_view(o->name).substr(0, name.size()) == name)
            found.push_back(o);
    }
    return found;
}

// getopt's own messages are off (opterr 0): every message has the command's
// form, and names the option as it was given. A long option is told from a
// short one by its word: getopt gives a long option's short name (-O for
// --to-stdout) as the option at fault.
int bad_option(int c, char **argv, const option *longs) {
    const std::string word = optind > 0 ? argv[optind - 1] : "";
    const std::string name = word.substr(0, word.find('='));
    const auto matches = name.size() > 2 && name.compare(0, 2, "--") == 0
                             ? long_matches(longs, std::string_view(name).substr(2))
                             : std::vector<const option *>{};
    bool long_option = optopt == 0 || optopt >= opt_help;
    for (const option *o : matches)
        long_option = long_option || o->val == optopt;
    if (!long_option)
        return usage_error(printable(std::string("-") + (char)optopt) +
                           (c == ':' ? ": needs an argument" : ": unknown option"));
    if (c == ':')
        return usage_error(printable(name) + ": needs an argument");
    if (optopt != 0)
        return usage_error(printable(name) + ": takes no argument");
    if (matches.size() < 2)
        return usage_error(printable(name) + ": unknown option");
    std::string which;
    for (const option *o : matches)
        which += std::string(which.empty() ? "" : ", ") + "--" + o->name;
    return usage_error(printable(name) + ": ambiguous option (" + which + ")");
}

std::optional<skorva_algorithm> parse_digest(const char *text) {
    if (strcmp(text, "md5") == 0)
        return md5;
    if (strcmp(text, "sha1") == 0)
        return sha1;
    if (strcmp(text, "sha256") == 0)
        return sha256;
    if (strcmp(text, "none") == 0)
        return skip;
    return std::nullopt;
}

std::optional<unsigned long> parse_number(const char *text, unsigned long min, unsigned long max) {
    char *end = nullptr;
    errno = 0;
    const unsigned long n = strtoul(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || n < min || n > max)
        return std::nullopt;
    return n;
}

// The online CPUs this process may run on (as nproc counts them), so that a
// run confined by taskset or a container's CPU set starts no more threads than
// it has CPUs.
unsigned online_cpus() {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        n = CPU_COUNT(&set);
    return n < 1 ? 1 : n > (long)max_jobs ? max_jobs : (unsigned)n;
}

bool set_jobs(const char *text, unsigned *jobs) {
    const auto n = parse_number(text, 1, max_jobs);
    if (n)
        *jobs = (unsigned)*n;
    return n.has_value();
}

bool is_directory(const char *path) {
    struct stat st;
    return strcmp(path, "-") != 0 && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// ARCHIVE comes first; a directory there is most likely a PATH or DIR given
// in its place.
int archive_is_directory(const command_info &c, const char *archive) {
    note(std::string(c.name) + ": ARCHIVE '" + printable(archive) +
         "' is an existing directory; the archive comes first: skorva " + c.name + " " +
         c.synopsis);
    return exit_usage;
}

// create ----------------------------------------------------------------------

const char create_help[] =
    "Write ARCHIVE from each PATH, walked in order (a directory before its\n"
    "contents, entries in bytewise order of their names), never following\n"
    "symbolic links. ARCHIVE '-' is standard output. On a terminal, standard\n"
    "error shows a progress line.\n"
    "\n"
    "  -C DIR                 take each PATH relative to DIR (ARCHIVE is not)\n"
    "  --digest ALG           md5, sha1, sha256 (default) or none\n"
    "  -j, --jobs N           read and digest files on N threads (default: the CPUs\n"
    "                         this process may use); the archive is the same for\n"
    "                         every N\n"
    "  -v                     print each name as it is stored\n"
    "  --zstd[=LEVEL]         compress the archive with zstd at LEVEL (1 to 22,\n"
    "                         default 3), on --jobs of libzstd's threads; an ARCHIVE\n"
    "                         name ending in .zst is compressed without asking\n"
    "  --exclude PATTERN      leave out what the glob PATTERN matches, by its name or\n"
    "                         its last component (a directory is not entered);\n"
    "                         repeatable\n"
    "  --exclude-from FILE    the patterns in FILE, one a line\n"
    "  -T, --files-from FILE  add the PATHs in FILE, one a line ('-': standard\n"
    "                         input); with it, no PATH is needed\n"
    "  --null                 the names of -T end with a NUL byte, not a newline\n"
    "  --one-file-system      do not enter directories on other file systems\n"
    "  --owner ID             store owner ID for every entry\n"
    "  --group ID             store group ID for every entry\n"
    "  --mtime SECONDS        store modification time SECONDS (since the epoch) for\n"
    "                         every entry\n"
    "  --overwrite            replace an existing ARCHIVE even if it is no archive\n"
    "  --help                 print this help\n";

int parse_create(int argc, char **argv) {
    create_options o;
    o.jobs = online_cpus();
    static const option longs[] = {{"help", no_argument, nullptr, opt_help},
                                   {"digest", required_argument, nullptr, opt_digest},
                                   {"jobs", required_argument, nullptr, opt_jobs},
                                   {"zstd", optional_argument, nullptr, opt_zstd},
                                   {"exclude", required_argument, nullptr, opt_exclude},
                                   {"exclude-from", required_argument, nullptr, opt_exclude_from},
                                   {"files-from", required_argument, nullptr, 'T'},
                                   {"null", no_argument, nullptr, opt_null},
                                   {"one-file-system", no_argument, nullptr, opt_one_file_system},
                                   {"owner", required_argument, nullptr, opt_owner},
                                   {"group", required_argument, nullptr, opt_group},
                                   {"mtime", required_argument, nullptr, opt_mtime},
                                   {"overwrite", no_argument, nullptr, opt_overwrite},
                                   {nullptr, 0, nullptr, 0}};
    int c;
    while ((c = getopt_long(argc, argv, ":C:vj:T:", longs, nullptr)) != -1) {
        switch (c) {
        case opt_help:
            return command_help(*find_command("create"));
        case opt_digest:
            if (auto d = parse_digest(optarg))
                o.digest = *d;
            else
                return usage_error("--digest: expected md5, sha1, sha256 or none");
            break;
        case 'j':
        case opt_jobs:
            if (!set_jobs(optarg, &o.jobs))
                return usage_error("--jobs: expected a number from 1 to 1024");
            break;
        case opt_zstd:
            o.zstd_level = zstd_default_level;
            if (optarg != nullptr) {
                const auto level = parse_number(optarg, zstd_min_level, zstd_max_level);
                if (!level)
                    return usage_error("--zstd: expected a level from 1 to 22");
                o.zstd_level = (int)*level;
            }
            break;
        case 'C':
            o.directory = optarg;
            break;
        case 'v':
            o.verbose = true;
            break;
        case opt_exclude:
            o.excludes.emplace_back(optarg);
            break;
        case opt_exclude_from:
            o.exclude_from.emplace_back(optarg);
            break;
        case 'T':
            o.files_from.emplace_back(optarg);
            break;
        case opt_null:
            o.null_separated = true;
            break;
        case opt_one_file_system:
            o.one_file_system = true;
            break;
        case opt_overwrite:
            o.overwrite = true;
            break;
        case opt_owner:
        case opt_group:
        case opt_mtime: {
            const bool id = c != opt_mtime;
            const auto n = parse_number(optarg, 0, id ? UINT32_MAX : UINT64_MAX);
            if (!n)
                return usage_error(c == opt_owner   ? "--owner: expected a number"
                                   : c == opt_group ? "--group: expected a number"
                                                    : "--mtime: expected seconds since the epoch");
            if (c == opt_owner)
                o.owner = (uint32_t)*n;
            else if (c == opt_group)
                o.group = (uint32_t)*n;
            else
                o.mtime = (uint64_t)*n;
            break;
        }
        default:
            return bad_option(c, argv, longs);
        }
    }
    const command_info &self = *find_command("create");
    if (argc - optind < 1)
        return usage_error("create: ARCHIVE and at least one PATH are needed");
    if (is_directory(argv[optind]))
        return archive_is_directory(self, argv[optind]);
    if (argc - optind < 2 && o.files_from.empty())
        return note(std::string("create: no PATH given after ARCHIVE '") + printable(argv[optind]) +
                    "': skorva create " + self.synopsis),
               exit_usage;
    o.archive = argv[optind++];
    if (o.zstd_level == 0 && zstd_archive_name(o.archive))
        o.zstd_level = zstd_default_level;
    for (; optind < argc; optind++)
        o.paths.emplace_back(argv[optind]);
    return run_create(o);
}

// list --------------------------------------------------------------------------

const char list_help[] =
    "Print the name of every entry in ARCHIVE, in archive order. Contents are\n"
    "skipped, not read: list does not check digests; verify does. ARCHIVE '-' is\n"
    "standard input; a zstd-compressed archive is read as it is.\n"
    "\n"
    "  -l      also mode, owner, group, size in bytes, modification time (UTC) and\n"
    "          link targets, as ls -l does\n"
    "  -h      with -l, sizes in human units (K, M, G, ... of 1024), as ls -lh does\n"
    "  --help  print this help\n";

int parse_list(int argc, char **argv) {
    list_options o;
    static const option longs[] = {{"help", no_argument, nullptr, opt_help},
                                   {nullptr, 0, nullptr, 0}};
    int c;
    while ((c = getopt_long(argc, argv, ":lh", longs, nullptr)) != -1) {
        switch (c) {
        case opt_help:
            return command_help(*find_command("list"));
        case 'l':
            o.long_form = true;
            break;
        case 'h':
            o.human_sizes = true;
            break;
        default:
            return bad_option(c, argv, longs);
        }
    }
    if (argc - optind != 1)
        return usage_error("list: one ARCHIVE is needed");
    if (is_directory(argv[optind]))
        return archive_is_directory(*find_command("list"), argv[optind]);
    o.archive = argv[optind];
    return run_list(o);
}

// verify --------------------------------------------------------------------------

const char verify_help[] =
    "Read ARCHIVE whole and check every file's digest, and that extract into an\n"
    "empty directory would take every entry. Prints nothing when the archive is\n"
    "sound; problems are reported in archive order. ARCHIVE '-' is standard input;\n"
    "a zstd-compressed archive is read as it is.\n"
    "\n"
    "  -j, --jobs N  check digests on N threads (default: the CPUs this process\n"
    "                may use) while one thread reads\n"
    "  --help        print this help\n";

int parse_verify(int argc, char **argv) {
    verify_options o;
    o.jobs = online_cpus();
    static const option longs[] = {{"help", no_argument, nullptr, opt_help},
                                   {"jobs", required_argument, nullptr, opt_jobs},
                                   {nullptr, 0, nullptr, 0}};
    int c;
    while ((c = getopt_long(argc, argv, ":j:", longs, nullptr)) != -1) {
        switch (c) {
        case opt_help:
            return command_help(*find_command("verify"));
        case 'j':
        case opt_jobs:
            if (!set_jobs(optarg, &o.jobs))
                return usage_error("--jobs: expected a number from 1 to 1024");
            break;
        default:
            return bad_option(c, argv, longs);
        }
    }
    if (argc - optind != 1)
        return usage_error("verify: one ARCHIVE is needed");
    if (is_directory(argv[optind]))
        return archive_is_directory(*find_command("verify"), argv[optind]);
    o.archive = argv[optind];
    return run_verify(o);
}

// extract -------------------------------------------------------------------------

const char extract_help[] =
    "Recreate the entries of ARCHIVE, or those the NAMEs select (a NAME selects\n"
    "that entry and everything beneath it), beneath DIR. Never writes outside\n"
    "DIR; a file is put in place only when its digest checks. ARCHIVE '-' is\n"
    "standard input; a zstd-compressed archive is read as it is.\n"
    "\n"
    "A NAME may be a glob pattern.\n"
    "\n"
    "  -C DIR                  extract beneath DIR, which must exist (default: the\n"
    "                          working directory)\n"
    "  -v                      print each name as it is extracted\n"
    "  -O, --to-stdout         write the contents of the selected files to standard\n"
    "                          output, in archive order, instead\n"
    "  -k, --keep-old-files    an existing file is an error for its entry, and kept\n"
    "  --skip-old-files        an existing file is kept silently\n"
    "  --strip-components N    drop the first N components of each name\n"
    "  --no-same-owner         extract as the running user (set-ID bits cleared)\n"
    "  --no-special            skip devices and named pipes, each with a note\n"
    "  --help                  print this help\n";

int parse_extract(int argc, char **argv) {
    extract_options o;
    static const option longs[] = {
        {"help", no_argument, nullptr, opt_help},
        {"to-stdout", no_argument, nullptr, 'O'},
        {"keep-old-files", no_argument, nullptr, 'k'},
        {"skip-old-files", no_argument, nullptr, opt_skip_old_files},
        {"strip-components", required_argument, nullptr, opt_strip_components},
        {"no-same-owner", no_argument, nullptr, opt_no_same_owner},
        {"no-special", no_argument, nullptr, opt_no_special},
        {nullptr, 0, nullptr, 0}};
    int c;
    while ((c = getopt_long(argc, argv, ":C:vOk", longs, nullptr)) != -1) {
        switch (c) {
        case opt_help:
            return command_help(*find_command("extract"));
        case 'C':
            o.directory = optarg;
            break;
        case 'v':
            o.verbose = true;
            break;
        case 'O':
            o.to_stdout = true;
            break;
        case 'k':
            o.existing = extract_options::keep;
            break;
        case opt_skip_old_files:
            o.existing = extract_options::skip;
            break;
        case opt_strip_components:
            if (auto n = parse_number(optarg, 0, 65535))
                o.strip_components = (unsigned)*n;
            else
                return usage_error("--strip-components: expected a number from 0 to 65535");
            break;
        case opt_no_same_owner:
            o.no_same_owner = true;
            break;
        case opt_no_special:
            o.no_special = true;
            break;
        default:
            return bad_option(c, argv, longs);
        }
    }
    if (argc - optind < 1)
        return usage_error("extract: ARCHIVE is needed");
    if (is_directory(argv[optind]))
        return archive_is_directory(*find_command("extract"), argv[optind]);
    o.archive = argv[optind++];
    for (; optind < argc; optind++)
        o.names.emplace_back(argv[optind]);
    return run_extract(o);
}

// The command ---------------------------------------------------------------------

const command_info commands[] = {
    {"create", "[OPTION...] ARCHIVE PATH...", create_help, parse_create},
    {"list", "[-l [-h]] ARCHIVE", list_help, parse_list},
    {"verify", "[--jobs N] ARCHIVE", verify_help, parse_verify},
    {"extract", "[OPTION...] ARCHIVE [NAME...]", extract_help, parse_extract},
};

const command_info *find_command(std::string_view name) {
    for (const command_info &c : commands)
        if (name == c.name)
            return &c;
    return nullptr;
}

void print_usage(FILE *out) {
    const char *lead = "usage:";
    for (const command_info &c : commands) {
        fprintf(out, "%-6s skorva %-7s %s\n", lead, c.name, c.synopsis);
        lead = "";
    }
    fputs("       skorva help [COMMAND] | --help | --version\n", out);
}

const char overview[] =
    "\n"
    "Archive trees with a digest of every file, and check it on reading.\n"
    "\n"
    "  create   write ARCHIVE from each PATH\n"
    "  list     print the names in ARCHIVE (contents are not checked)\n"
    "  verify   check every digest in ARCHIVE, and that extract would take it all\n"
    "  extract  recreate the entries beneath a directory, never outside it\n"
    "\n"
    "'skorva help COMMAND' or 'skorva COMMAND --help' describes COMMAND's options.\n"
    "ARCHIVE '-' is standard output (create) or standard input (the others).\n"
    "Exit status: 0 all done; 1 a problem with data (damaged or truncated archive,\n"
    "an entry not stored or extracted); 2 wrong usage or nothing could be done.\n";

int overall_help() {
    print_usage(stdout);
    fputs(overview, stdout);
    return exit_ok;
}

// `skorva help [COMMAND]`.
int help_command(int argc, char **argv) {
    if (argc < 2)
        return overall_help();
    if (argc > 2)
        return usage_error("help: at most one COMMAND");
    const command_info *c = find_command(argv[1]);
    if (c == nullptr)
        return usage_error(printable(argv[1]) + ": unknown command");
    return command_help(*c);
}

} // namespace

int main(int argc, char **argv) {
    opterr = 0;
    skorva_set_diagnostic_sink(report_library_diagnostic, nullptr);
    if (argc < 2)
        return usage_error("a command is needed");
    const std::string command = argv[1];
    if (command == "--help" || command == "-h")
        return overall_help();
    if (command == "--version") {
        printf("skorva %s\n", SKORVA_VERSION);
        return exit_ok;
    }
    // Options of a command start after its name.
    argc--;
    argv++;
    if (command == "help")
        return help_command(argc, argv);
    if (const command_info *c = find_command(command)) {
        handle_out_of_memory(c->name);
        try {
            return c->parse(argc, argv);
        } catch (const std::system_error &e) {
            // No thread could be started: under a memory limit, no stack.
            if (e.code() != std::errc::resource_unavailable_try_again)
                throw;
            exit_out_of_memory();
        }
    }
    return usage_error(printable(command) + ": unknown command");
}
