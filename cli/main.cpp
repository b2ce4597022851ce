// The skorva command: create, list, verify, extract and compare archives.
//
// Each command has one entry in `commands`: its synopsis, its help, and the
// function that parses its options. A command's options are parsed with
// getopt_long (GNU order: options may follow the other arguments, `--` ends
// them); to add an option, add it to the command's short string and long
// table, its case in the parser, and its line in the help text.
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "command_threads.h"
#include "commands.h"
#include "cpus.h"
#include "dates.h"
#include "format.h"
#include "member.h"
#include "report.h"
#include "threads.h"
#include "zstd_stream.h"

#ifndef SKORVA_VERSION
// A build can define the version itself, and this value then gives way. It has to stay a string
// literal, because main prints it with %s.
#define SKORVA_VERSION "0.1.0"
#endif

namespace {

// Long options without a short name; the ones with one use the character.
enum option_id : int {
    // Values start at 256, above any single character, so one switch can hold both kinds: 'j' is
    // 106, opt_help 256, opt_digest 257. bad_option compares optopt with opt_help to recognise a
    // long-only option, so opt_help must stay the lowest value here.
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
    opt_newer_mtime,
    opt_ignore,
    opt_overwrite,
    opt_sign,
    opt_key,
    opt_digests,
    opt_digests_only,
    opt_verbose,
    opt_wildcards,
    opt_no_wildcards,
    opt_exclude_vcs,
    opt_no_auto_compress,
    opt_keep_directory_symlink,
    opt_xattrs,
    opt_no_xattrs,
    opt_xattrs_include,
    opt_xattrs_exclude,
    opt_numeric_owner,
    opt_full_time,
};

// The options of extended attributes and owner names that create and extract
// share, in each one's table of long options.
#define SKORVA_XATTR_LONGS                                                                         \
    {"xattrs", no_argument, nullptr, opt_xattrs}, {"acls", no_argument, nullptr, opt_xattrs},      \
        {"no-xattrs", no_argument, nullptr, opt_no_xattrs},                                        \
        {"no-acls", no_argument, nullptr, opt_no_xattrs},                                          \
        {"xattrs-include", required_argument, nullptr, opt_xattrs_include},                        \
        {"xattrs-exclude", required_argument, nullptr, opt_xattrs_exclude}, {                      \
        "numeric-owner", no_argument, nullptr, opt_numeric_owner                                   \
    }

// Take option `c` into `x` when it is one of those: true when it was.
bool xattr_option(int c, xattr_options &x) {
    // parse_create and parse_extract call this from their default case, before they give up with
    // bad_option. --xattrs and --no-xattrs write the same flag, so the later one on the command
    // line wins, while the include and exclude patterns pile up in the order given.
    switch (c) {
    case opt_xattrs:
        x.xattrs = true;
        return true;
    case opt_no_xattrs:
        x.xattrs = false;
        return true;
    case opt_xattrs_include:
        x.include.emplace_back(optarg);
        return true;
    case opt_xattrs_exclude:
        x.exclude.emplace_back(optarg);
        return true;
    case opt_numeric_owner:
        x.numeric_owner = true;
        return true;
    default:
        return false;
    }
}

// One row of `commands`. The parser gets argv with the command's own name at index 0, which is the
// element getopt skips, and what it returns becomes the exit status of the process.
struct command_info {
    const char *name;
    const char *synopsis; // the usage line after "skorva NAME"
    const char *help;     // what it does and its options
    int (*parse)(int argc, char **argv);
};

// Declared ahead because `commands` can only be defined after the parsers it points to, while
// those parsers and usage_error already need to look into it.
const command_info *find_command(std::string_view name);
void print_usage(FILE *out);

// The command whose options are being parsed: its usage line is the one a
// usage error shows.
const command_info *parsing = nullptr;

// Prints the reason, then a usage line, and returns exit_usage, so a caller can report and leave
// in one statement: `return usage_error(...)`. An empty reason prints the usage alone.
int usage_error(std::string_view why) {
    if (!why.empty())
        fprintf(stderr, "skorva: %.*s\n", (int)why.size(), why.data());
    // `parsing` is set by main just before a command's parser runs. Errors raised earlier, such as
    // a missing command or too many words after `help`, find it null and get the usage of every
    // command instead.
    if (parsing != nullptr)
        fprintf(stderr, "usage: skorva %s %s\n", parsing->name, parsing->synopsis);
    else
        print_usage(stderr);
    return exit_usage;
}

// ARCHIVE '-' on a terminal: nobody types an archive, and a command that
// waited for one would only seem to hang.
bool archive_on_terminal(const std::string &archive) {
    // Only '-' is tested, so a terminal on standard input does no harm when the archive is a named
    // file. A pipe or a redirected file makes isatty return 0 and is let through.
    if (archive != "-" || isatty(STDIN_FILENO) != 1)
        return false;
    report("standard input", "refusing to read an archive from a terminal");
    return true;
}

// `skorva NAME --help` and `skorva help NAME`.
int command_help(const command_info &c) {
    // The help goes to standard output with a success status, unlike the same usage line in
    // usage_error, which goes to standard error. The help text brings its own final newline.
    printf("usage: skorva %s %s\n\n%s", c.name, c.synopsis, c.help);
    return exit_ok;
}

// The long options of `table` that `name` (without its "--") is or
// abbreviates: the one it names exactly, or every one it begins.
std::vector<const option *> long_matches(const option *table, std::string_view name) {
    std::vector<const option *> found;
    // The table ends at the entry whose name is null, so each table passed here needs that last
    // row. An exact name returns at once and drops the prefixes found so far: "xattrs" yields only
    // itself, though it also begins "xattrs-include" and "xattrs-exclude".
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
    // getopt has moved past a long option by the time it reports it, so the word before optind is
    // the one at fault. Inside a cluster of short options it has not moved on yet, and this is
    // then an earlier word; the tests on optopt below sort that out.
    const std::string word = optind > 0 ? argv[optind - 1] : "";
    // Cuts off a value given with '=', so `--jbos=4` is looked up and reported as `--jbos`.
    // Without a '=', find returns npos and the whole word is kept.
    const std::string name = word.substr(0, word.find('='));
    const auto matches = name.size() > 2 && name.compare(0, 2, "--") == 0
                             ? long_matches(longs, std::string_view(name).substr(2))
                             : std::vector<const option *>{};
    // getopt leaves optopt at 0 for an unknown or ambiguous long option, and otherwise stores the
    // option's value there. Values from opt_help up belong to long options without a character, so
    // both cases are settled without looking at the word.
    bool long_option = optopt == 0 || optopt >= opt_help;
    // What is left is a character, which may stand for a long option. `--to-stdout=x` sets optopt
    // to 'O', and the entry found for the word has the value 'O' too, so it counts as long. In
    // `--verbose -vQ` the word is still `--verbose`, but its value 'v' is not 'Q', so the error is
    // about `-Q`.
    for (const option *o : matches)
        long_option = long_option || o->val == optopt;
    if (!long_option)
        return usage_error(printable(std::string("-") + (char)optopt) +
                           (c == ':' ? ": needs an argument" : ": unknown option"));
    if (c == ':')
        return usage_error(printable(name) + ": needs an argument");
    // A missing argument has been dealt with above, so a nonzero optopt now means that getopt knew
    // the option and refused the '=value' attached to it.
    if (optopt != 0)
        return usage_error(printable(name) + ": takes no argument");
    // Here optopt is 0, which stands for both unknown and ambiguous. The number of matches tells
    // them apart: two or more names that begin with the word make it ambiguous, and they are
    // listed below.
    if (matches.size() < 2)
        return usage_error(printable(name) + ": unknown option");
    std::string which;
    for (const option *o : matches)
        which += std::string(which.empty() ? "" : ", ") + "--" + o->name;
    return usage_error(printable(name) + ": ambiguous option (" + which + ")");
}

// Reads a whole decimal number within min and max, both included, and returns nothing for any
// other text. "12" with the range 1 to 22 gives 12; "12x", "" and "23" give no value.
std::optional<unsigned long> parse_number(const char *text, unsigned long min, unsigned long max) {
    char *end = nullptr;
    // strtoul reports overflow only through errno and leaves errno alone on success, so an old
    // error would otherwise make a good number look bad.
    errno = 0;
    const unsigned long n = strtoul(text, &end, 10);
    // `end == text` means no digit was read, and a character left at `end` means trailing text.
    // The '-' needs its own test because strtoul accepts a sign and wraps the value: "-1" would
    // come back as the largest unsigned long.
    if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || n < min || n > max)
        return std::nullopt;
    return n;
}

// Leaves *jobs as it was when the text is refused, and says nothing itself: the parsers answer
// false with bad_jobs. Zero is refused, as the range starts at 1.
bool set_jobs(const char *text, unsigned *jobs) {
    const auto n = parse_number(text, 1, max_jobs);
    if (n)
        *jobs = (unsigned)*n;
    return n.has_value();
}

// The usage error of a --jobs value set_jobs refuses.
int bad_jobs() {
    return usage_error("--jobs: expected a number from 1 to " + std::to_string(max_jobs));
}

// '-' stands for a standard stream, so it is not looked up even if a file of that name exists.
// stat follows symbolic links, so a link to a directory counts as one; a path that cannot be
// examined counts as no directory and is left for the command to open and report.
bool is_directory(const char *path) {
    struct stat st;
    return strcmp(path, "-") != 0 && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// ARCHIVE comes first; a directory there is most likely a PATH or DIR given
// in its place.
int archive_is_directory(const command_info &c, const char *archive) {
    // This goes through note rather than usage_error because the message already carries the
    // synopsis; usage_error would print the usage line a second time.
    note(std::string(c.name) + ": ARCHIVE '" + printable(archive) +
         "' is an existing directory; the archive comes first: skorva " + c.name + " " +
         c.synopsis);
    return exit_usage;
}

// `-f ARCHIVE` (`--file`), as tar takes it: ARCHIVE given as an option, so
// that every operand is a PATH or NAME. False (a usage error shown) when
// one was given already.
bool set_archive_option(const char *text, std::optional<std::string> *archive) {
    // Asks whether a value is present, not whether it is empty, so even `-f ''` counts as given
    // and a second -f is refused. The message is printed here, and callers only have to return
    // exit_usage.
    if (archive->has_value()) {
        usage_error("-f: one ARCHIVE only (given as '" + printable(**archive) + "' and '" +
                    printable(text) + "')");
        return false;
    }
    *archive = text;
    return true;
}

// The operands of list, extract and compare: ARCHIVE (unless -f gave it),
// then the NAMEs that select entries. Returns -1 when they are sound, else
// the exit status.
int take_archive_and_names(const char *command, int argc, char **argv,
                           const std::optional<std::string> &given, std::string &archive,
                           std::vector<std::string> &names) {
    // Must run after the getopt loop has ended: by then getopt has moved the options to the front,
    // and argv from optind on holds only operands.
    if (!given && argc - optind < 1)
        return usage_error(std::string(command) + ": ARCHIVE is needed");
    // Taking ARCHIVE from argv also steps optind past it, so the loop below starts at the first
    // NAME. With -f nothing is consumed and the first operand is already a NAME.
    const std::string first = given ? *given : argv[optind++];
    // `command` has to be a name in `commands`, since the result of the lookup is dereferenced
    // without a test.
    if (is_directory(first.c_str()))
        return archive_is_directory(*find_command(command), first.c_str());
    archive = first;
    if (archive_on_terminal(archive))
        return exit_usage;
    for (; optind < argc; optind++)
        names.emplace_back(argv[optind]);
    // -1 cannot be mistaken for an exit status, so a caller can tell "go on" from a status of 0 or
    // more that it must return.
    return -1;
}

// create ----------------------------------------------------------------------

const char create_help[] =
    "Write ARCHIVE from each PATH, walked in order (a directory before its\n"
    "contents, entries in bytewise order of their names), never following\n"
    "symbolic links. ARCHIVE '-' is standard output. On a terminal, standard\n"
    "error shows a progress line.\n"
    "\n"
    "  -f, --file ARCHIVE     the archive, given as an option: every word is a PATH\n"
    "  -C DIR                 take the PATHs after it relative to DIR (a DIR that\n"
    "                         is relative is taken from the -C before it; ARCHIVE\n"
    "                         and the files of -T and --exclude-from are not)\n"
    "  --digest ALG           md5, sha1, sha256 (default) or none\n"
    "  -j, --jobs N           read and digest files on N threads (default: the CPUs\n"
    "                         this process may use); the archive is the same for\n"
    "                         every N\n"
    "  -v, --verbose          print each name as it is stored\n"
    "  -h, --dereference      store what each symbolic link points to, not the link\n"
    "  --zstd[=LEVEL]         compress the archive with zstd at LEVEL (1 to 22,\n"
    "                         default 3), in frames on --jobs threads (at most\n"
    "                         one a CPU); an ARCHIVE name ending in .zst is\n"
    "                         compressed without asking; one ending in .gz, .tgz,\n"
    "                         .bz2, .xz, .lz4 or .lzma is refused\n"
    "  --no-auto-compress     take ARCHIVE's name as it is: .zst does not compress,\n"
    "                         and another compressor's suffix is not refused\n"
    "  --exclude PATTERN      leave out what the glob PATTERN matches: the whole name\n"
    "                         or any trailing part after a '/', '*' matching '/'\n"
    "                         too (a directory is not entered); repeatable\n"
    "  --exclude-from FILE    the patterns in FILE, one a line\n"
    "  --exclude-vcs          leave out what version control keeps, by tar's names\n"
    "                         (.git, .gitignore, .hg, .bzr, CVS, RCS, SCCS, ...)\n"
    "  --no-wildcards         the --exclude patterns after it are names, not globs\n"
    "  --wildcards            the --exclude patterns after it are globs (default)\n"
    "  -T, --files-from FILE  add the PATHs in FILE, one a line ('-': standard\n"
    "                         input); with it, no PATH is needed\n"
    "  --null                 the names of -T end with a NUL byte, not a newline\n"
    "  --one-file-system      do not enter directories on other file systems\n"
    "  --owner USER           store USER (a name or a number) as every entry's owner\n"
    "  --group GROUP          store GROUP (a name or a number) as every entry's group\n"
    "  --mtime DATE           store DATE as every entry's modification time\n"
    "  --no-xattrs            store no extended attributes (by default all that can\n"
    "                         be read are stored: user.*, trusted.*, security.*,\n"
    "                         ACLs and file capabilities)\n"
    "  --xattrs-include=PATTERN  store only attributes whose name the glob matches\n"
    "  --xattrs-exclude=PATTERN  store no attribute whose name the glob matches\n"
    "  --numeric-owner        store owners and groups as numbers only, no names\n"
    "  --newer-mtime DATE     store only the files (not directories) modified at or\n"
    "                         after DATE; directories are always stored\n"
    "  --overwrite            replace an existing ARCHIVE even if it is no archive\n"
    "  --sign KEY             sign the archive's seal with the Ed25519 private key in\n"
    "                         the PEM file KEY (needs --digest sha256)\n"
    "  --help                 print this help\n"
    "\n"
    "DATE is @SECONDS since the epoch, YYYY-MM-DD[THH:MM[:SS]] in UTC or with a\n"
    "Z or +HH:MM offset, or a file whose modification time is taken (a DATE that\n"
    "starts with '/' or '.').\n";

// A word of digits right after a bare --zstd: most likely a level meant for
// it, which would otherwise become ARCHIVE.
int zstd_level_apart(const char *word) {
    return usage_error(std::string("--zstd ") + printable(word) +
                       ": a level is given as --zstd=LEVEL (--zstd=" + printable(word) + ")");
}

// An empty string is not a number here, hence the first test: strspn and strlen would both be 0
// and compare equal.
bool all_digits(const char *s) {
    return *s != '\0' && strspn(s, "0123456789") == strlen(s);
}

// What version control keeps beside a tree, as tar's --exclude-vcs names it.
constexpr const char *vcs_names[] = {"CVS",
                                     ".cvsignore",
                                     "RCS",
                                     "SCCS",
                                     ".git",
                                     ".gitignore",
                                     ".gitattributes",
                                     ".gitmodules",
                                     ".arch-ids",
                                     "{arch}",
                                     "=RELEASE-ID",
                                     "=meta-update",
                                     "=update",
                                     ".bzr",
                                     ".bzrignore",
                                     ".bzrtags",
                                     ".hg",
                                     ".hgignore",
                                     ".hgtags",
                                     "_darcs"};

// The suffixes of compressors other than zstd, each with its compressor.
struct compressor_suffix {
    const char *suffix;
    const char *compressor;
};
// The order of the rows does not matter, since no suffix here ends with another one: "a.tgz" does
// not end in ".gz" and needs its own row.
constexpr compressor_suffix other_compressors[] = {{".gz", "gzip"},   {".tgz", "gzip"},
                                                   {".bz2", "bzip2"}, {".xz", "xz"},
                                                   {".lz4", "lz4"},   {".lzma", "lzma"}};

// The compressor other than zstd that ARCHIVE's name promises, or null.
const char *other_compressor(std::string_view archive) {
    // The name must be longer than the suffix, so a file called just ".gz" is taken as a plain
    // name. "a.tar.gz" gives "gzip", and "a.tar.zst" matches no row and gives null.
    for (const compressor_suffix &c : other_compressors)
        if (archive.ends_with(c.suffix) && archive.size() > strlen(c.suffix))
            return c.compressor;
    return nullptr;
}

// A name that promises gzip, xz, ...: skorva writes none of them, and an
// archive of another kind under such a name misleads every tool that
// trusts it.
int wrong_compressor(const std::string &archive, const char *compressor) {
    return usage_error(printable(archive) + ": the name promises " + compressor +
                       " compression, which skorva does not write: use --zstd and a .zst "
                       "name, or --no-auto-compress to keep this name");
}

// Works in two stages. The loop collects options into `o` and plain words into `words`; after it
// come the checks that need the whole command line: which word is ARCHIVE, whether there is
// anything to store, whether --sign fits the digest, and whether the archive's name fits its
// compression. A usage error returns before run_create is called.
int parse_create(int argc, char **argv) {
    create_options o;
    // Set before the options are read, so that -j or --jobs replaces it and its absence leaves one
    // job for each CPU counted.
    o.jobs = online_cpus();
    // Long options that share a character, such as --files-from and -T, return that character and
    // need no case of their own. getopt_long also accepts unique beginnings of names, so a new
    // entry can turn an abbreviation that worked before into an ambiguous one. The row of nulls
    // ends the table for getopt_long and for long_matches.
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
                                   {"newer-mtime", required_argument, nullptr, opt_newer_mtime},
                                   {"overwrite", no_argument, nullptr, opt_overwrite},
                                   {"sign", required_argument, nullptr, opt_sign},
                                   {"file", required_argument, nullptr, 'f'},
                                   {"verbose", no_argument, nullptr, 'v'},
                                   {"dereference", no_argument, nullptr, 'h'},
                                   {"no-auto-compress", no_argument, nullptr, opt_no_auto_compress},
                                   {"exclude-vcs", no_argument, nullptr, opt_exclude_vcs},
                                   {"wildcards", no_argument, nullptr, opt_wildcards},
                                   {"no-wildcards", no_argument, nullptr, opt_no_wildcards},
                                   SKORVA_XATTR_LONGS,
                                   {nullptr, 0, nullptr, 0}};
    // The words that are no options come in order (the leading '-'), so that
    // each PATH takes the -C given before it. The first is ARCHIVE unless
    // -f gave it.
    std::vector<create_path> words;
    // An optional rather than an empty string, so that "no -f" and "-f with an empty name" stay
    // different. It also decides below whether the first word is ARCHIVE or already a PATH.
    std::optional<std::string> archive_option;
    bool bare_zstd = false;    // the last option was --zstd without a level
    bool wildcards = true;     // --exclude patterns are globs
    bool auto_compress = true; // ARCHIVE's suffix may ask for compression
    // Stores one plain word, or returns false without storing it when it looks like a level that
    // belongs to the --zstd just before it. The caller turns false into the usage error.
    const auto word = [&](const char *w) {
        if (bare_zstd && all_digits(w))
            return false;
        // Each word keeps the index of the latest -C, or -1 when there was none. In `a.skv -C x p
        // -C y q`, p gets index 0 and q index 1, which refer to x and y in o.directories.
        words.push_back({w, (int)o.directories.size() - 1});
        return true;
    };
    // Names and globs end up in the same list: a name first goes through literal_pattern, so
    // whoever matches against o.excludes has only patterns to deal with.
    const auto exclude = [&](std::string pattern, bool glob) {
        o.excludes.push_back(glob ? std::move(pattern) : literal_pattern(pattern));
    };
    int c;
    // The leading '-' makes getopt return each plain word as the value 1, in its place among the
    // options. The ':' after it makes a missing argument come back as ':' instead of '?', which
    // bad_option relies on to tell the two errors apart.
    while ((c = getopt_long(argc, argv, "-:C:f:vhj:T:", longs, nullptr)) != -1) {
        if (c == 1) {
            if (!word(optarg))
                return zstd_level_apart(optarg);
            // The word was accepted, so --zstd is no longer directly before the next one. In
            // `--zstd a.zst 2024` the digits are a PATH and are not questioned.
            bare_zstd = false;
            continue;
        }
        // Cleared for each option and set again only by a --zstd without a level. That limits the
        // check to a word directly after it: `--zstd 3` is refused, while in `--zstd -v 3` the 3
        // is taken as a plain word.
        bare_zstd = false;
        switch (c) {
        case opt_help:
            // Help is given as soon as the option is reached. What follows it is not looked at,
            // but a bad option before it has already ended the parse with an error.
            return command_help(*find_command("create"));
        case opt_digest:
            if (auto d = algorithm_named(optarg))
                o.digest = *d;
            else
                return usage_error("--digest: expected md5, sha1, sha256 or none");
            break;
        case 'j':
        // --jobs has a value of its own while -j returns its character, so both labels are needed
        // here and in the other parsers that take the option.
        case opt_jobs:
            if (!set_jobs(optarg, &o.jobs))
                return bad_jobs();
            break;
        case opt_zstd:
            // The default goes in first and a level given with '=' replaces it below. An optional
            // argument of a long option counts only when attached: for `--zstd 5` optarg is null
            // and the 5 arrives as a separate word.
            o.zstd_level = zstd_default_level;
            bare_zstd = optarg == nullptr;
            if (optarg != nullptr) {
                const auto level = parse_number(optarg, zstd_min_level, zstd_max_level);
                if (!level)
                    return usage_error("--zstd: expected a level from 1 to 22");
                o.zstd_level = (int)*level;
            }
            break;
        case 'C':
            // Directories are added, never replaced, because words and -T files stored earlier
            // refer to them by index. Removing or reordering one would move those paths to another
            // directory.
            o.directories.emplace_back(optarg);
            break;
        case 'f':
            if (!set_archive_option(optarg, &archive_option))
                return exit_usage;
            break;
        case 'v':
            o.verbose = true;
            break;
        // -h is taken by --dereference here and by human sizes in list, which is why help has no
        // short form after a command name.
        case 'h':
            o.dereference = true;
            break;
        case opt_no_auto_compress:
            auto_compress = false;
            break;
        case opt_wildcards:
        case opt_no_wildcards:
            // Affects only the exclusions that come after it, since `exclude` and --exclude-from
            // read the flag when they are met. In `--exclude 'a*' --no-wildcards --exclude 'b*'`
            // the first is a glob and the second a plain name.
            wildcards = c == opt_wildcards;
            break;
        case opt_exclude:
            exclude(optarg, wildcards);
            break;
        case opt_exclude_vcs:
            // These are passed as names whatever --wildcards says, so the characters in entries
            // such as "{arch}" stand for themselves.
            for (const char *name : vcs_names)
                exclude(name, false);
            break;
        case opt_exclude_from:
            // The wildcard setting of this moment is stored with the file name, because the file
            // is not read here and a later --wildcards or --no-wildcards must not change it.
            o.exclude_from.push_back({optarg, wildcards});
            break;
        case 'T':
            // Like a plain word, the list remembers the -C in force when it was given, as an index
            // into o.directories or -1. A -C that comes after the -T does not affect it.
            o.files_from.push_back({optarg, (int)o.directories.size() - 1});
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
        case opt_sign:
            o.sign_key = optarg;
            break;
        case opt_owner:
        // Both options share the code and differ in the parser, the label and the field that
        // receives the result. The field is assigned only after the lookup succeeded, and `why`
        // goes through printable because it may quote what the user typed.
        case opt_group: {
            std::string why;
            const auto id = c == opt_owner ? parse_owner(optarg, &why) : parse_group(optarg, &why);
            if (!id)
                return usage_error(std::string(c == opt_owner ? "--owner: " : "--group: ") +
                                   printable(why));
            (c == opt_owner ? o.owner : o.group) = *id;
            break;
        }
        case opt_mtime:
        // --mtime and --newer-mtime take the same forms of DATE, so one parser serves both; `c`
        // then selects the field. Repeating either option keeps the last date.
        case opt_newer_mtime: {
            std::string why;
            const auto date = parse_date(optarg, &why);
            const char *name = c == opt_mtime ? "--mtime" : "--newer-mtime";
            if (!date)
                return usage_error(std::string(name) + " " + printable(optarg) + ": " +
                                   printable(why));
            (c == opt_mtime ? o.mtime : o.newer_mtime) = *date;
            break;
        }
        default:
            // Options of extended attributes and --numeric-owner are handled by xattr_option.
            // Whatever it does not know, including getopt's '?' and ':', is an error for
            // bad_option to describe.
            if (xattr_option(c, o.attrs))
                break;
            return bad_option(c, argv, longs);
        }
    }
    // Words after `--` are taken as they are, so `--zstd -- 3 dir` names an archive "3". With the
    // flag cleared, `word` cannot return false, and the loop below need not check it.
    bare_zstd = false;
    for (; optind < argc; optind++) // after `--`
        word(argv[optind]);
    const command_info &self = *find_command("create");
    // Tested only after the loop, because --digest may come before or after --sign. The last
    // --digest given is the one that counts.
    if (!o.sign_key.empty() && o.digest != sha256)
        return usage_error("--sign: needs --digest sha256: a signature over weak or no "
                           "content digests proves little");
    // Leaves at least one word whenever -f is absent, which makes the dereference of the first
    // word below valid. With -f, `words` may be empty here and the check on PATHs decides.
    if (words.empty() && !archive_option)
        return usage_error("create: ARCHIVE and at least one PATH are needed");
    auto first_path = words.begin();
    // Without -f the first word is used up as ARCHIVE and only the rest become PATHs; its -C index
    // is dropped, so a -C before it does not apply to the archive. With -f each word stays a PATH.
    o.archive = archive_option ? *archive_option : (first_path++)->path;
    o.paths.assign(first_path, words.end());
    if (is_directory(o.archive.c_str()))
        return archive_is_directory(self, o.archive.c_str());
    // A list given with -T is enough, even with no PATH on the command line. The comma expression
    // prints the note first and then yields exit_usage as the value returned.
    if (o.paths.empty() && o.files_from.empty())
        return note(std::string("create: no PATH given after ARCHIVE '") + printable(o.archive) +
                    "': skorva create " + self.synopsis),
               exit_usage;
    // The suffix is judged even when --zstd was given, so `--zstd a.gz` is refused as well.
    // --no-auto-compress skips the whole block, but an explicit --zstd still compresses.
    if (auto_compress) {
        if (const char *compressor = other_compressor(o.archive))
            return wrong_compressor(o.archive, compressor);
        // A level of 0 means that --zstd was not used. A level the user chose is therefore kept:
        // `--zstd=19 a.zst` stays at 19, while plain `a.zst` gets the default.
        if (o.zstd_level == 0 && zstd_archive_name(o.archive))
            o.zstd_level = zstd_default_level;
    }
    return run_create(o);
}

// list --------------------------------------------------------------------------

const char list_help[] =
    "Print the name of every entry in ARCHIVE, or of those the NAMEs select, in\n"
    "archive order. Contents are skipped, not read: list does not check digests;\n"
    "verify does. ARCHIVE '-' is standard input; a zstd-compressed archive is\n"
    "read as it is.\n"
    "\n"
    "A NAME selects that entry and everything beneath it. A NAME with '*', '?' or\n"
    "'[' is a glob: it selects the entries whose whole name, or a trailing part\n"
    "after a '/', it matches ('*' matching '/' too), and everything beneath them.\n"
    "\n"
    "  -f, --file ARCHIVE  the archive, given as an option: every word is a NAME\n"
    "  -l, -v, --verbose   also mode, owner, group, size in bytes, modification time\n"
    "                      (UTC) and link targets, as ls -l does (as tar -tv)\n"
    "  -h                  with -l, sizes in human units (K, M, G, ... of 1024), as\n"
    "                      ls -lh does\n"
    "  --numeric-owner     with -l, owners and groups as numbers, not the names\n"
    "                      bound in the archive\n"
    "  --full-time         with -l, the modification time to the nanosecond\n"
    "  --xattrs            after each entry its extended attributes, as getfattr\n"
    "                      -d -m- prints them\n"
    "  --digests           print each file's digest as sha256sum, sha1sum or md5sum\n"
    "                      print them, for their -c\n"
    "  --no-wildcards      every NAME is a plain name, even with '*', '?' or '['\n"
    "  --wildcards         NAMEs with '*', '?' or '[' are globs (default)\n"
    "  --help              print this help\n";

// Unlike parse_create, this lets getopt gather the operands at the end, since their place among
// the options makes no difference. take_archive_and_names then splits them into ARCHIVE and NAMEs.
int parse_list(int argc, char **argv) {
    list_options o;
    std::optional<std::string> archive_option;
    // --xattrs and --numeric-owner are listed one by one instead of through SKORVA_XATTR_LONGS:
    // list only displays them, so it has fields of its own and does not take the include and
    // exclude patterns.
    static const option longs[] = {{"help", no_argument, nullptr, opt_help},
                                   {"digests", no_argument, nullptr, opt_digests},
                                   {"file", required_argument, nullptr, 'f'},
                                   {"verbose", no_argument, nullptr, 'v'},
                                   {"wildcards", no_argument, nullptr, opt_wildcards},
                                   {"no-wildcards", no_argument, nullptr, opt_no_wildcards},
                                   {"numeric-owner", no_argument, nullptr, opt_numeric_owner},
                                   {"full-time", no_argument, nullptr, opt_full_time},
                                   {"xattrs", no_argument, nullptr, opt_xattrs},
                                   {nullptr, 0, nullptr, 0}};
    int c;
    // The leading ':' makes getopt return ':' for a missing argument. With no '-' in front, plain
    // words are not returned by the loop but left in argv from optind on.
    while ((c = getopt_long(argc, argv, ":f:lvh", longs, nullptr)) != -1) {
        switch (c) {
        case opt_help:
            return command_help(*find_command("list"));
        case 'f':
            if (!set_archive_option(optarg, &archive_option))
                return exit_usage;
            break;
        case 'l':
        case 'v':
            o.long_form = true;
            break;
        case opt_wildcards:
        case opt_no_wildcards:
            // Holds for every NAME wherever the option stands, as the NAMEs are collected after
            // the loop; the last of the two options wins. In create the same options depend on
            // their position.
            o.wildcards = c == opt_wildcards;
            break;
        case 'h':
            o.human_sizes = true;
            break;
        case opt_digests:
            o.digests = true;
            break;
        case opt_numeric_owner:
            o.numeric_owner = true;
            break;
        case opt_full_time:
            o.full_time = true;
            break;
        case opt_xattrs:
            o.xattrs = true;
            break;
        default:
            return bad_option(c, argv, longs);
        }
    }
    // A status of 0 or more means the message is already out and the command must stop. Only -1
    // leads on to run_list.
    if (const int status =
            take_archive_and_names("list", argc, argv, archive_option, o.archive, o.names);
        status != -1)
        return status;
    return run_list(o);
}

// verify --------------------------------------------------------------------------

const char verify_help[] =
    "Read ARCHIVE whole and check every file's digest, and that extract into an\n"
    "empty directory would take every entry. Prints nothing when the archive is\n"
    "sound; problems are reported in archive order. ARCHIVE '-' is standard input;\n"
    "a zstd-compressed archive is read as it is.\n"
    "\n"
    "  -f, --file ARCHIVE  the archive, given as an option\n"
    "  -j, --jobs N        check digests on N threads (default: the CPUs this\n"
    "                      process may use) while one thread reads\n"
    "  --key PUB           the archive must be signed by the Ed25519 public key in\n"
    "                      the PEM file PUB\n"
    "  -v, --verbose       print each entry with its verdict, and the archive's\n"
    "                      digest\n"
    "  --help              print this help\n";

// Takes no NAMEs, so it counts its operands itself instead of using take_archive_and_names, but
// makes the same checks for a directory and for a terminal.
int parse_verify(int argc, char **argv) {
    verify_options o;
    o.jobs = online_cpus();
    std::optional<std::string> archive_option;
    static const option longs[] = {{"help", no_argument, nullptr, opt_help},
                                   {"jobs", required_argument, nullptr, opt_jobs},
                                   {"key", required_argument, nullptr, opt_key},
                                   {"file", required_argument, nullptr, 'f'},
                                   {"verbose", no_argument, nullptr, 'v'},
                                   {nullptr, 0, nullptr, 0}};
    int c;
    while ((c = getopt_long(argc, argv, ":f:j:v", longs, nullptr)) != -1) {
        switch (c) {
        case opt_help:
            return command_help(*find_command("verify"));
        case 'f':
            if (!set_archive_option(optarg, &archive_option))
                return exit_usage;
            break;
        case 'j':
        case opt_jobs:
            if (!set_jobs(optarg, &o.jobs))
                return bad_jobs();
            break;
        case opt_key:
            o.key = optarg;
            break;
        case 'v':
            o.verbose = true;
            break;
        default:
            return bad_option(c, argv, longs);
        }
    }
    // With -f no operand may be left, without it exactly one. This refuses `verify a b` and also
    // `verify -f a b`, where b would otherwise be ignored without a word.
    if (argc - optind != (archive_option ? 0 : 1))
        return usage_error("verify: one ARCHIVE is needed");
    o.archive = archive_option ? *archive_option : argv[optind];
    // Comes before the terminal check, which concerns only '-'. is_directory returns false for
    // '-', so the two tests cannot both apply to one name.
    if (is_directory(o.archive.c_str()))
        return archive_is_directory(*find_command("verify"), o.archive.c_str());
    if (archive_on_terminal(o.archive))
        return exit_usage;
    return run_verify(o);
}

// extract -------------------------------------------------------------------------

const char extract_help[] =
    "Recreate the entries of ARCHIVE, or those the NAMEs select (a NAME selects\n"
    "that entry and everything beneath it), beneath DIR. Never writes outside\n"
    "DIR; a file is put in place only when its digest checks. ARCHIVE '-' is\n"
    "standard input; a zstd-compressed archive is read as it is.\n"
    "\n"
    "A NAME with '*', '?' or '[' is a glob: it selects the entries whose whole\n"
    "name, or a trailing part after a '/', it matches ('*' matching '/' too).\n"
    "\n"
    "  -f, --file ARCHIVE      the archive, given as an option: every word is a NAME\n"
    "  -C DIR                  extract beneath DIR, which must exist (default: the\n"
    "                          working directory)\n"
    "  -v, --verbose           print each name as it is extracted\n"
    "  -j, --jobs N            write and digest files on N threads (default: the\n"
    "                          CPUs this process may use)\n"
    "  -O, --to-stdout         write the contents of the selected files to standard\n"
    "                          output, in archive order, instead\n"
    "  -k, --keep-old-files    an existing file is an error for its entry, and kept\n"
    "  --skip-old-files        an existing file is kept silently\n"
    "  --strip-components N    drop the first N components of each name\n"
    "  --no-same-owner         extract as the running user (set-ID bits cleared)\n"
    "  --no-special            skip devices and named pipes, each with a note\n"
    "  -p, --preserve-permissions\n"
    "                          accepted: permission bits are always set as stored\n"
    "  --keep-directory-symlink\n"
    "                          a symbolic link already in DIR that leads to a\n"
    "                          directory within DIR is kept and followed (resolved\n"
    "                          as if DIR were the root); one the archive made never\n"
    "  --no-wildcards          every NAME is a plain name, even with '*', '?' or '['\n"
    "  --wildcards             NAMEs with '*', '?' or '[' are globs (default)\n"
    "  --no-xattrs             restore no extended attributes (by default all are,\n"
    "                          ACLs and capabilities among them; a capability only\n"
    "                          with the owner)\n"
    "  --xattrs-include=PATTERN  restore only attributes whose name the glob matches\n"
    "  --xattrs-exclude=PATTERN  restore no attribute whose name the glob matches\n"
    "  --numeric-owner         give the stored numbers as owner and group, not the\n"
    "                          local ids of the names they had\n"
    "  --key PUB               extract only when the archive is signed by the Ed25519\n"
    "                          public key in the PEM file PUB; entries wait under\n"
    "                          temporary names until the bytes read prove them\n"
    "  --help                  print this help\n";

// Shares its structure with parse_list and parse_compare: defaults first, then the option loop,
// then take_archive_and_names for the operands. Options that exclude each other are settled by
// order, the later one overwriting the earlier.
int parse_extract(int argc, char **argv) {
    extract_options o;
    o.jobs = online_cpus();
    std::optional<std::string> archive_option;
    static const option longs[] = {
        {"help", no_argument, nullptr, opt_help},
        {"jobs", required_argument, nullptr, opt_jobs},
        {"to-stdout", no_argument, nullptr, 'O'},
        {"keep-old-files", no_argument, nullptr, 'k'},
        {"skip-old-files", no_argument, nullptr, opt_skip_old_files},
        {"strip-components", required_argument, nullptr, opt_strip_components},
        {"no-same-owner", no_argument, nullptr, opt_no_same_owner},
        {"no-special", no_argument, nullptr, opt_no_special},
        {"key", required_argument, nullptr, opt_key},
        {"file", required_argument, nullptr, 'f'},
        {"verbose", no_argument, nullptr, 'v'},
        {"preserve-permissions", no_argument, nullptr, 'p'},
        {"keep-directory-symlink", no_argument, nullptr, opt_keep_directory_symlink},
        {"wildcards", no_argument, nullptr, opt_wildcards},
        {"no-wildcards", no_argument, nullptr, opt_no_wildcards},
        SKORVA_XATTR_LONGS,
        {nullptr, 0, nullptr, 0}};
    int c;
    while ((c = getopt_long(argc, argv, ":C:f:vOkpj:", longs, nullptr)) != -1) {
        switch (c) {
        case opt_help:
            return command_help(*find_command("extract"));
        case 'f':
            if (!set_archive_option(optarg, &archive_option))
                return exit_usage;
            break;
        case 'p':
            // The option is still listed in both tables although it changes nothing; without that,
            // a habitual `-xpf` style of use such as `extract -p` would end in a usage error.
            break; // what extraction does already
        case opt_keep_directory_symlink:
            o.keep_directory_symlink = true;
            break;
        case opt_wildcards:
        case opt_no_wildcards:
            o.wildcards = c == opt_wildcards;
            break;
        case 'j':
        case opt_jobs:
            if (!set_jobs(optarg, &o.jobs))
                return bad_jobs();
            break;
        case 'C':
            // A single directory: a second -C replaces the first. In create, -C adds to a list and
            // applies to the paths after it.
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
            // -k and --skip-old-files set the same field, so they cannot both be in force;
            // whichever comes last decides what happens to a file that exists.
            break;
        case opt_skip_old_files:
            o.existing = extract_options::skip;
            break;
        case opt_strip_components:
            // Zero is allowed and simply drops nothing. The upper bound keeps the value well
            // within an unsigned int, so the cast loses nothing.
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
        case opt_key:
            o.key = optarg;
            break;
        default:
            if (xattr_option(c, o.attrs))
                break;
            return bad_option(c, argv, longs);
        }
    }
    // The NAMEs are collected exactly as typed. --strip-components has no effect on them here; the
    // number is only passed along in `o`.
    if (const int status =
            take_archive_and_names("extract", argc, argv, archive_option, o.archive, o.names);
        status != -1)
        return status;
    return run_extract(o);
}

// compare -------------------------------------------------------------------------

const char compare_help[] =
    "Compare every entry of ARCHIVE, or those the NAMEs select (as list selects\n"
    "them), with the object of its name beneath DIR: kind, permission bits,\n"
    "owner, group, modification time, size, link target, device numbers, and a\n"
    "file's contents, read from the archive, checked against their digest as\n"
    "verify checks them, and compared byte for byte with the file on disk.\n"
    "Each difference is one line, 'NAME: WHAT differs (archive X, disk Y)',\n"
    "'NAME: contents differ' or 'NAME: missing on disk', on standard output;\n"
    "damage in the archive is reported on standard error as verify reports it.\n"
    "The exit status is 1 when anything differs or the archive is damaged.\n"
    "Symbolic links on disk are never followed. ARCHIVE '-' is standard input;\n"
    "a zstd-compressed archive is read as it is.\n"
    "\n"
    "  -f, --file ARCHIVE\n"
    "                   the archive, given as an option: every word is a NAME\n"
    "  -C DIR           compare with the tree beneath DIR (default: the working\n"
    "                   directory)\n"
    "  -j, --jobs N     check contents on N threads (default: the CPUs this\n"
    "                   process may use)\n"
    "  --digests-only   faster: digest each disk file against the digest stored\n"
    "                   in ARCHIVE and do not read the archive's contents, so\n"
    "                   damage to them is not found (files stored without a\n"
    "                   digest are still compared byte for byte)\n"
    "  --ignore FIELDS  leave out FIELDS, a comma-separated list of owner, group,\n"
    "                   mtime, mode and xattrs\n"
    "  --no-wildcards   every NAME is a plain name, even with '*', '?' or '['\n"
    "  --wildcards      NAMEs with '*', '?' or '[' are globs (default)\n"
    "  --help           print this help\n";

// Walks the list field by field and sets a flag for each. "owner,mtime" finds the comma at 5, sets
// ignore_owner, drops 6 characters and then sets ignore_mtime. An empty field matches no name, so
// "", "owner," and "a,,b" are refused. Flags set before a bad field stay set, which is harmless
// because the caller then ends with a usage error.
bool set_ignored(const char *text, compare_options &o) {
    std::string_view rest = text;
    while (true) {
        const size_t comma = rest.find(',');
        // On the last field `comma` is npos, and substr then takes all that remains.
        const std::string_view field = rest.substr(0, comma);
        if (field == "owner")
            o.ignore_owner = true;
        else if (field == "group")
            o.ignore_group = true;
        else if (field == "mtime")
            o.ignore_mtime = true;
        else if (field == "mode")
            o.ignore_mode = true;
        else if (field == "xattrs")
            o.ignore_xattrs = true;
        else
            return false;
        if (comma == std::string_view::npos)
            return true;
        // Skips the comma as well. It is reached only when a comma was found, so the length never
        // exceeds what is left.
        rest.remove_prefix(comma + 1);
    }
}

// --ignore can be repeated and its effects add up, since set_ignored only turns flags on:
// `--ignore owner --ignore mtime` is the same as `--ignore owner,mtime`.
int parse_compare(int argc, char **argv) {
    compare_options o;
    o.jobs = online_cpus();
    std::optional<std::string> archive_option;
    static const option longs[] = {{"help", no_argument, nullptr, opt_help},
                                   {"jobs", required_argument, nullptr, opt_jobs},
                                   {"ignore", required_argument, nullptr, opt_ignore},
                                   {"digests-only", no_argument, nullptr, opt_digests_only},
                                   {"file", required_argument, nullptr, 'f'},
                                   {"wildcards", no_argument, nullptr, opt_wildcards},
                                   {"no-wildcards", no_argument, nullptr, opt_no_wildcards},
                                   {nullptr, 0, nullptr, 0}};
    int c;
    while ((c = getopt_long(argc, argv, ":C:f:j:", longs, nullptr)) != -1) {
        switch (c) {
        case opt_help:
            return command_help(*find_command("compare"));
        case 'f':
            if (!set_archive_option(optarg, &archive_option))
                return exit_usage;
            break;
        case opt_wildcards:
        case opt_no_wildcards:
            o.wildcards = c == opt_wildcards;
            break;
        case 'C':
            o.directory = optarg;
            break;
        case 'j':
        case opt_jobs:
            if (!set_jobs(optarg, &o.jobs))
                return bad_jobs();
            break;
        case opt_ignore:
            // The message lists the accepted fields by hand, as does the help text, so a field
            // added to set_ignored has to be added in both.
            if (!set_ignored(optarg, o))
                return usage_error("--ignore: expected owner, group, mtime, mode or xattrs, "
                                   "separated by commas");
            break;
        case opt_digests_only:
            o.digests_only = true;
            break;
        default:
            return bad_option(c, argv, longs);
        }
    }
    if (const int status =
            take_archive_and_names("compare", argc, argv, archive_option, o.archive, o.names);
        status != -1)
        return status;
    return run_compare(o);
}

// The command ---------------------------------------------------------------------

const command_info commands[] = {
    {"create", "[OPTION...] ARCHIVE PATH...", create_help, parse_create},
    {"list", "[OPTION...] ARCHIVE [NAME...]", list_help, parse_list},
    {"verify", "[OPTION...] ARCHIVE", verify_help, parse_verify},
    {"extract", "[OPTION...] ARCHIVE [NAME...]", extract_help, parse_extract},
    {"compare", "[OPTION...] ARCHIVE [NAME...]", compare_help, parse_compare},
};

// Compares whole names only; abbreviations and misspellings are left to unknown_command. The
// parsers dereference the result for their own literal name, so renaming a row in `commands` means
// changing those literals too, or they would dereference null.
const command_info *find_command(std::string_view name) {
    for (const command_info &c : commands)
        if (name == c.name)
            return &c;
    return nullptr;
}

// Goes to standard output for help and to standard error for a usage error, as the caller chooses.
void print_usage(FILE *out) {
    const char *lead = "usage:";
    for (const command_info &c : commands) {
        // `lead` is "usage:" on the first line and empty after it, but padded to 6 columns each
        // time, so the lines stay aligned. The name is padded to 7, the length of "extract" and
        // "compare"; a longer command name would need a wider column here.
        fprintf(out, "%-6s skorva %-7s %s\n", lead, c.name, c.synopsis);
        lead = "";
    }
    fputs("       skorva help [COMMAND] | --help | --version\n", out);
}

// Follows print_usage in overall_help, hence the empty line at its start. The commands are listed
// by hand, so a new row in `commands` shows up in the usage lines by itself but needs a line here.
const char overview[] =
    "\n"
    "Archive trees with a digest of every file, and check it on reading.\n"
    "\n"
    "  create   write ARCHIVE from each PATH\n"
    "  list     print the names in ARCHIVE (contents are not checked)\n"
    "  verify   check every digest in ARCHIVE, and that extract would take it all\n"
    "  extract  recreate the entries beneath a directory, never outside it\n"
    "  compare  report where the tree on disk differs from ARCHIVE\n"
    "\n"
    "'skorva help COMMAND' or 'skorva COMMAND --help' describes COMMAND's options.\n"
    "ARCHIVE '-' is standard output (create) or standard input (the others).\n"
    "Exit status: 0 all done; 1 a problem with data (damaged or truncated archive,\n"
    "an entry not stored or extracted, a difference found by compare); 2 wrong\n"
    "usage or nothing could be done.\n";

// The command that a word in tar's style means (`-cf`, `xvf`, `t`): letters
// of tar's short options, one of them a function letter skorva has. Null
// for any other word.
const char *tar_letters_meaning(std::string_view word) {
    // Removes one '-' at most. A long option such as `--xz` keeps its second '-', which is not
    // among the letters below, and so is not taken for tar's style.
    if (word.starts_with('-'))
        word.remove_prefix(1);
    // The length limit and the letter set keep ordinary words out: "extract" fails on its 'e'. A
    // word that passes still needs a function letter: "-vf" has none and gives null in the end.
    if (word.empty() || word.size() > 8 ||
        word.find_first_not_of("ctxdvfzjJpkhOPSWmowa") != std::string_view::npos)
        return nullptr;
    const char *meant = nullptr;
    for (const char letter : word) {
        const char *m = letter == 'c'   ? "create ARCHIVE PATH..."
                        : letter == 't' ? "list ARCHIVE"
                        : letter == 'x' ? "extract ARCHIVE"
                        : letter == 'd' ? "compare ARCHIVE"
                                        : nullptr;
        // A repeated letter counts as two functions as well, so "cc" gives null just as "cat" does
        // with its 'c' and 't'. "xvf" has only the 'x' and gives "extract ARCHIVE".
        if (m != nullptr && meant != nullptr)
            return nullptr; // two functions: no tar word either
        if (m != nullptr)
            meant = m;
    }
    return meant;
}

// The edit distance of two short words: insertions, deletions,
// substitutions and swaps of neighbours (`lsit` is one from `list`).
size_t edit_distance(std::string_view a, std::string_view b) {
    // One flat vector holds the table: the entry at i * w + j is the distance between the first i
    // letters of `a` and the first j of `b`. The extra row and column stand for empty beginnings.
    const size_t w = b.size() + 1;
    std::vector<size_t> d((a.size() + 1) * w);
    // Against an empty beginning, the distance is the number of letters to delete, or in the next
    // loop to insert. These edges also give the right answer when one of the words is empty.
    for (size_t i = 0; i <= a.size(); i++)
        d[i * w] = i;
    for (size_t j = 0; j <= b.size(); j++)
        d[j] = j;
    for (size_t i = 1; i <= a.size(); i++) {
        for (size_t j = 1; j <= b.size(); j++) {
            // The three ways to get here are deleting a letter of `a`, inserting one of `b`, or
            // pairing the two last letters, which costs 1 only if they differ. Each reads an entry
            // filled earlier, which is why the loops run upwards.
            size_t best = std::min({d[(i - 1) * w + j] + 1, d[i * w + j - 1] + 1,
                                    d[(i - 1) * w + j - 1] + (a[i - 1] != b[j - 1])});
            // Two neighbours in swapped order cost 1 on top of the entry two rows and two columns
            // back. For "lsit" and "list" at i = 3, j = 3, the pairs "si" and "is" are swapped,
            // and the entry at (1, 1) is 0, so the distance is 1 instead of 2. The test on i and j
            // keeps the indexes from going below zero.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                best = std::min(best, d[(i - 2) * w + j - 2] + 1);
            d[i * w + j] = best;
        }
    }
    return d[a.size() * w + b.size()];
}

// The command nearest to a misspelt `word`, when one is near enough to be
// what was meant (at most a third of its letters wrong, and at least one).
const command_info *nearest_command(std::string_view word) {
    const command_info *best = nullptr;
    size_t best_distance = SIZE_MAX;
    for (const command_info &c : commands) {
        const size_t d = edit_distance(word, c.name);
        // With a strict comparison the earlier row of `commands` wins a tie. Since the table is
        // not empty and the start value is the largest possible, `best` is set after the loop.
        if (d < best_distance) {
            best = &c;
            best_distance = d;
        }
    }
    // The allowance depends on the command's length, not the word's: "list" has 4 letters and
    // allows 1 error, "extract" has 7 and allows 2. So "lsit" suggests list, while "lost-it" is
    // too far from it.
    const size_t allowed = std::max<size_t>(1, std::string_view(best->name).size() / 3);
    return best_distance <= allowed ? best : nullptr;
}

// Goes from the most specific hint to the least: a word in tar's style, then a near misspelling,
// then the plain error with the full usage. The tar test comes first because such short words
// could also be near a command's name by accident. Each path ends with the usage status.
int unknown_command(const std::string &word) {
    if (const char *meant = tar_letters_meaning(word)) {
        fprintf(stderr, "skorva takes a command word: did you mean 'skorva %s'?\n", meant);
        return exit_usage;
    }
    if (const command_info *c = nearest_command(word)) {
        note(printable(word) + ": unknown command; did you mean 'skorva " + c->name + " " +
             c->synopsis + "'?");
        return exit_usage;
    }
    return usage_error(printable(word) + ": unknown command");
}

// Asked-for help is a success, so both parts go to standard output; an error prints only the usage
// lines, on standard error.
int overall_help() {
    print_usage(stdout);
    fputs(overview, stdout);
    return exit_ok;
}

// `skorva help [COMMAND]`.
int help_command(int argc, char **argv) {
    // main has already shifted argv, so argv[0] is "help" itself and argv[1] the COMMAND, if there
    // is one.
    if (argc < 2)
        return overall_help();
    if (argc > 2)
        return usage_error("help: at most one COMMAND");
    // A word that names no command gets the same hints as one given in place of a command, so
    // `skorva help lsit` also suggests list.
    const command_info *c = find_command(argv[1]);
    if (c == nullptr)
        return unknown_command(argv[1]);
    return command_help(*c);
}

} // namespace

// Sets up error reporting and the policy for helper threads, answers the words that are no
// commands, and then hands the rest of the line to the parser found in `commands`. `--help`, `-h`,
// `--version` and `help` count as such only in the first position; after a command name its parser
// decides.
int main(int argc, char **argv) {
    // Must come before any getopt_long call, or getopt would print a message of its own next to
    // the one from bad_option.
    opterr = 0;
    skorva_set_diagnostic_sink(report_library_diagnostic, nullptr);
    // The library's helpers block the signals whose handlers this thread
    // sets, and end the command as it ends itself.
    set_helper_policy({command_signals(), exit_failure});
    if (argc < 2)
        return usage_error("a command is needed");
    const std::string command = argv[1];
    // Tested before the lookup, so that `-h` is not handed to unknown_command, where its letter
    // would pass as one of tar's options.
    if (command == "--help" || command == "-h")
        return overall_help();
    if (command == "--version") {
        printf("skorva %s\n", SKORVA_VERSION);
        return exit_ok;
    }
    // Options of a command start after its name.
    argc--;
    // Moves the command's name to argv[0]. getopt starts at index 1 and treats index 0 as the
    // program's name, so the parsers need no adjustment of optind.
    argv++;
    // `help` has no row in `commands` and is handled before the lookup. `parsing` is still null
    // then, so its usage errors show the whole usage.
    if (command == "help")
        return help_command(argc, argv);
    if (const command_info *c = find_command(command)) {
        // Has to be set before the parser runs, since the usage errors raised inside it take their
        // usage line from here.
        parsing = c;
        // Placed before the parser because parsing already allocates strings and vectors; the
        // command's name is passed along for the report.
        handle_out_of_memory(c->name);
        try {
            return c->parse(argc, argv);
        } catch (const std::system_error &e) {
            // No thread could be started: under a memory limit, no stack.
            if (e.code() != std::errc::resource_unavailable_try_again)
                throw;
            // Reached only when the error is "resource unavailable, try again", which std::thread
            // throws when a thread cannot be started; other system errors are thrown on. The call
            // must not return, or control would fall through to unknown_command below.
            exit_out_of_memory();
        }
    }
    // Reached when no row matched. The word is printed through `printable` in the messages that
    // repeat it, as it can hold any bytes.
    return unknown_command(command);
}
