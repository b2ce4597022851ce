// The skorva command: create, list, verify and extract archives.
#include <getopt.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "commands.h"
#include "report.h"
#include "zstd_stream.h"

#ifndef SKORVA_VERSION
#define SKORVA_VERSION "0.1.0"
#endif

namespace {

constexpr unsigned max_jobs = 1024;

const char usage_text[] =
    "usage: skorva create  [--digest md5|sha1|sha256|none] [--jobs N] [--zstd[=LEVEL]] [-C DIR]\n"
    "                      [-v] ARCHIVE PATH...\n"
    "       skorva list    [-l] ARCHIVE\n"
    "       skorva verify  [--jobs N] ARCHIVE\n"
    "       skorva extract [-C DIR] [-v] [-O] [-k|--skip-old-files] [--strip-components N]\n"
    "                      [--no-same-owner] [--no-special] ARCHIVE [NAME...]\n"
    "       skorva --help | --version\n";

const char help_text[] =
    "\n"
    "Archive trees with a digest of every file, and check it on reading.\n"
    "\n"
    "  create   write ARCHIVE from each PATH (relative to -C DIR), walked in order,\n"
    "           never following symbolic links\n"
    "    --digest ALG  md5, sha1, sha256 (default) or none\n"
    "    --jobs N      read and digest files on N threads (default: online CPUs);\n"
    "                  the archive is the same for every N\n"
    "    --zstd[=LEVEL]\n"
    "                  compress ARCHIVE with zstd at LEVEL 1 to 22 (default 3) on\n"
    "                  --jobs threads; implied by an ARCHIVE name ending in .zst\n"
    "  list     print the names in ARCHIVE; -l adds mode, owner, size and time;\n"
    "           contents are skipped, not checked: verify checks them\n"
    "  verify   read ARCHIVE whole and check every digest (on --jobs N threads,\n"
    "           default: online CPUs) and that extract would take every entry\n"
    "  extract  recreate the entries (or those NAMEs select; a NAME may be a glob\n"
    "           pattern) beneath -C DIR; never writes outside DIR\n"
    "    -O, --to-stdout         write the contents of the selected files to\n"
    "                            standard output instead\n"
    "    -k, --keep-old-files    an existing file is an error for its entry, and kept\n"
    "    --skip-old-files        an existing file is kept silently\n"
    "    --strip-components N    drop the first N components of each name\n"
    "    --no-same-owner         extract as the running user (set-ID bits cleared)\n"
    "    --no-special            skip devices and named pipes, with a note\n"
    "  -C DIR   work relative to DIR (default: the working directory)\n"
    "  -v       print each name as it is stored or extracted\n"
    "\n"
    "ARCHIVE '-' is standard output (create) or standard input (the others).\n"
    "list, verify and extract tell a zstd-compressed ARCHIVE and read it decompressed.\n"
    "Exit status: 0 all done; 1 a problem with data (damaged or truncated archive,\n"
    "an entry not stored or extracted); 2 wrong usage or nothing could be done.\n";

int usage_error(const char *why) {
    if (why != nullptr)
        fprintf(stderr, "skorva: %s\n", why);
    fputs(usage_text, stderr);
    return exit_usage;
}

enum option_id : int {
    opt_digest = 256,
    opt_jobs,
    opt_no_same_owner,
    opt_no_special,
    opt_skip_old_files,
    opt_strip_components,
    opt_zstd,
};

// getopt's own messages are off (opterr 0): every message has the command's form.
int bad_option(int c, char **argv) {
    const bool short_option = optopt > 0 && optopt < opt_digest;
    std::string what = short_option ? std::string("-") + (char)optopt : argv[optind - 1];
    if (!short_option && what.find('=') != std::string::npos)
        what.resize(what.find('='));
    std::string text = printable(what) + (c == ':' ? ": needs an argument" : ": unknown option");
    return usage_error(text.c_str());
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

static_assert(zstd_min_level == 1 && zstd_max_level == 22 && zstd_default_level == 3,
              "the help text names the zstd levels");

// The LEVEL of --zstd[=LEVEL] (none: the default level).
std::optional<int> parse_zstd_level(const char *text) {
    if (text == nullptr)
        return zstd_default_level;
    char *end = nullptr;
    errno = 0;
    const long n = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || n < zstd_min_level || n > zstd_max_level)
        return std::nullopt;
    return (int)n;
}

std::optional<unsigned> parse_jobs(const char *text) {
    char *end = nullptr;
    errno = 0;
    const unsigned long n = strtoul(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || n < 1 || n > max_jobs)
        return std::nullopt;
    return (unsigned)n;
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

int main_create(int argc, char **argv) {
    create_options o;
    o.jobs = online_cpus();
    static const option longs[] = {{"digest", required_argument, nullptr, opt_digest},
                                   {"jobs", required_argument, nullptr, opt_jobs},
                                   {"zstd", optional_argument, nullptr, opt_zstd},
                                   {nullptr, 0, nullptr, 0}};
    int c;
    while ((c = getopt_long(argc, argv, ":C:vj:", longs, nullptr)) != -1) {
        switch (c) {
        case opt_digest:
            if (auto d = parse_digest(optarg))
                o.digest = *d;
            else
                return usage_error("--digest: expected md5, sha1, sha256 or none");
            break;
        case 'j':
        case opt_jobs:
            if (auto n = parse_jobs(optarg))
                o.jobs = *n;
            else
                return usage_error("--jobs: expected a number from 1 to 1024");
            break;
        case opt_zstd:
            if (auto level = parse_zstd_level(optarg))
                o.zstd_level = *level;
            else
                return usage_error("--zstd: expected a level from 1 to 22");
            break;
        case 'C':
            o.directory = optarg;
            break;
        case 'v':
            o.verbose = true;
            break;
        default:
            return bad_option(c, argv);
        }
    }
    if (argc - optind < 2)
        return usage_error("create: ARCHIVE and at least one PATH are needed");
    o.archive = argv[optind++];
    if (o.zstd_level == 0 && zstd_archive_name(o.archive))
        o.zstd_level = zstd_default_level;
    for (; optind < argc; optind++)
        o.paths.emplace_back(argv[optind]);
    return run_create(o);
}

int main_list(int argc, char **argv) {
    list_options o;
    int c;
    while ((c = getopt(argc, argv, ":l")) != -1) {
        if (c != 'l')
            return bad_option(c, argv);
        o.long_form = true;
    }
    if (argc - optind != 1)
        return usage_error("list: one ARCHIVE is needed");
    o.archive = argv[optind];
    return run_list(o);
}

int main_verify(int argc, char **argv) {
    verify_options o;
    o.jobs = online_cpus();
    static const option longs[] = {{"jobs", required_argument, nullptr, opt_jobs},
                                   {nullptr, 0, nullptr, 0}};
    int c;
    while ((c = getopt_long(argc, argv, ":j:", longs, nullptr)) != -1) {
        if (c != 'j' && c != opt_jobs)
            return bad_option(c, argv);
        if (auto n = parse_jobs(optarg))
            o.jobs = *n;
        else
            return usage_error("--jobs: expected a number from 1 to 1024");
    }
    if (argc - optind != 1)
        return usage_error("verify: one ARCHIVE is needed");
    o.archive = argv[optind];
    return run_verify(o);
}

std::optional<unsigned> parse_count(const char *text) {
    char *end = nullptr;
    errno = 0;
    const unsigned long n = strtoul(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || n > 65535)
        return std::nullopt;
    return (unsigned)n;
}

int main_extract(int argc, char **argv) {
    extract_options o;
    static const option longs[] = {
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
            if (auto n = parse_count(optarg))
                o.strip_components = *n;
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
            return bad_option(c, argv);
        }
    }
    if (argc - optind < 1)
        return usage_error("extract: ARCHIVE is needed");
    o.archive = argv[optind++];
    for (; optind < argc; optind++)
        o.names.emplace_back(argv[optind]);
    return run_extract(o);
}

} // namespace

int main(int argc, char **argv) {
    opterr = 0;
    skorva_set_diagnostic_sink(report_library_diagnostic, nullptr);
    if (argc < 2)
        return usage_error("a command is needed");
    const std::string command = argv[1];
    if (command == "--help" || command == "-h") {
        fputs(usage_text, stdout);
        fputs(help_text, stdout);
        return exit_ok;
    }
    if (command == "--version") {
        printf("skorva %s\n", SKORVA_VERSION);
        return exit_ok;
    }
    // Options of a subcommand start after its name.
    argc--;
    argv++;
    if (command == "create")
        return main_create(argc, argv);
    if (command == "list")
        return main_list(argc, argv);
    if (command == "verify")
        return main_verify(argc, argv);
    if (command == "extract")
        return main_extract(argc, argv);
    return usage_error((printable(command) + ": unknown command").c_str());
}
