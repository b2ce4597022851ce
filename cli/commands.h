// The subcommands of `skorva` and the options main() parses for them. Each
// run_ function returns the exit status: 0 all done, 1 a problem with data,
// 2 wrong usage or an archive or directory that cannot be opened at all.
#ifndef SKORVA_CLI_COMMANDS_H
#define SKORVA_CLI_COMMANDS_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "skorva.h"

// A PATH of create, or a -T file of them, and the -C directory in force
// where it was given.
struct create_path {
    std::string path;
    int directory = -1; // index into create_options::directories; -1: the working directory
};

// A file of --exclude-from, and whether its patterns are globs (as
// --wildcards or --no-wildcards before it said).
struct exclude_file {
    std::string path;
    bool wildcards = true;
};

// What create stores and extract restores beyond the node records.
struct xattr_options {
    bool xattrs = true;               // extended attributes, ACLs and capabilities
    std::vector<std::string> include; // --xattrs-include globs on attribute names
    std::vector<std::string> exclude; // --xattrs-exclude
    bool numeric_owner = false;       // owner and group as numbers, never names
};

struct create_options {
    skorva_algorithm digest = sha256;
    unsigned jobs = 1;
    // Each -C in order, each taken relative to the one before it (as tar
    // takes them); a PATH is taken relative to the last -C before it.
    std::vector<std::string> directories;
    bool verbose = false;
    bool dereference = false;               // -h: what a symbolic link points to is stored
    int zstd_level = 0;                     // compress the archive at this level; 0: do not
    std::vector<std::string> excludes;      // --exclude glob patterns
    std::vector<exclude_file> exclude_from; // --exclude-from files of patterns, one a line
    std::vector<create_path> files_from;    // -T files of PATHs ('-': standard input)
    bool null_separated = false;            // --null: -T names end with NUL, not newline
    bool one_file_system = false;           // do not enter directories of other devices
    std::optional<uint32_t> owner, group;   // --owner, --group for every entry
    std::optional<uint64_t> mtime;          // --mtime for every entry (nanoseconds 0)
    xattr_options attrs;
    std::optional<uint64_t> newer_mtime; // store only non-directories this new or newer
    bool overwrite = false;              // replace an existing file that is no archive
    std::string sign_key;                // --sign: a private key's PEM file
    std::string archive;
    std::vector<create_path> paths;
};

struct list_options {
    bool long_form = false;
    bool human_sizes = false;   // with long_form: K, M, G, ... of 1024
    bool digests = false;       // --digests: sha256sum-style lines of the files
    bool wildcards = true;      // NAMEs with '*', '?' or '[' are globs
    bool numeric_owner = false; // with long_form: numbers, not the names bound
    bool full_time = false;     // with long_form: the time to the nanosecond
    bool xattrs = false;        // --xattrs: each entry's attributes, as getfattr prints them
    std::string archive;
    std::vector<std::string> names; // the entries to list; none: all
};

struct verify_options {
    unsigned jobs = 1; // digest threads
    bool verbose = false;
    std::string key; // --key: the public key's PEM file the seal must be signed by
    std::string archive;
};

struct extract_options {
    std::string directory;
    bool verbose = false;
    bool to_stdout = false; // -O: contents of selected files to standard output
    enum existing_files { replace, keep, skip } existing = replace; // -k, --skip-old-files
    unsigned strip_components = 0;
    bool no_same_owner = false;          // extract as the running user even as root
    bool no_special = false;             // no devices or named pipes
    bool keep_directory_symlink = false; // follow a link already in DIR to a directory in it
    bool wildcards = true;               // NAMEs with '*', '?' or '[' are globs
    unsigned jobs = 1;                   // threads that write and digest files
    std::string key; // --key: the public key's PEM file the seal must be signed by
    xattr_options attrs;
    std::string archive;
    std::vector<std::string> names;
};

struct compare_options {
    std::string directory; // -C, empty: the working directory
    unsigned jobs = 1;     // digest threads
    // --ignore: fields left out of the comparison.
    bool ignore_owner = false, ignore_group = false, ignore_mtime = false, ignore_mode = false;
    // --digests-only: disk files digested against the stored digests, the
    // archive's contents not read (those stored without a digest still are).
    bool digests_only = false;
    bool wildcards = true; // NAMEs with '*', '?' or '[' are globs
    bool ignore_xattrs = false;
    std::string archive;
    std::vector<std::string> names; // the entries to compare; none: all
};

int run_create(const create_options &options);
int run_list(const list_options &options);
int run_verify(const verify_options &options);
int run_extract(const extract_options &options);
int run_compare(const compare_options &options);

#endif
