// `skorva create`: open the archive, walk the trees, and hand every object to
// the pipeline that makes and writes the nodes.
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>

#include "archive_file.h"
#include "commands.h"
#include "cpus.h"
#include "create_log.h"
#include "digest.h"
#include "format.h"
#include "handles.h"
#include "io.h"
#include "keys.h"
#include "member.h"
#include "pipeline.h"
#include "report.h"
#include "stat_ahead.h"
#include "stream.h"
#include "test_hook.h"
#include "threads.h"
#include "walk.h"
#include "writer.h"
#include "zstd_stream.h"

// Member names of the PATHs, with one note for each kind of prefix dropped.
static std::vector<std::string> names_for_paths(const std::vector<create_path> &paths) {
    std::vector<std::string> names;
    bool root_noted = false, dotdot_noted = false;
    for (const create_path &path : paths) {
        normal_form dropped;
        names.push_back(normal_path(path.path, &dropped));
        if (dropped.had_root && !root_noted) {
            note("removing leading '/' from member names");
            root_noted = true;
        }
        if (dropped.had_dotdot && !dotdot_noted) {
            note("removing leading components up to '..' from member names");
            dotdot_noted = true;
        }
    }
    return names;
}

// The archive stream: standard output, or the file that `target` opens. A
// regular file, standard output included, is written through a file stream
// (see stream.h). `fd_out` is set to the descriptor written.
static FilePtr open_output(const create_options &options, archive_file &target, int &fd_out) {
    fd_out = STDOUT_FILENO;
    if (options.archive == "-") {
        if (isatty(STDOUT_FILENO) == 1) {
            report("standard output", "refusing to write an archive to a terminal");
            return nullptr;
        }
        struct stat st;
        if (fstat(STDOUT_FILENO, &st) != 0 || !S_ISREG(st.st_mode)) {
            widen_pipe(STDOUT_FILENO);
            return FilePtr(stdout);
        }
        FilePtr file(open_file_stream(STDOUT_FILENO, false));
        if (!file)
            report_errno("standard output", errno);
        return file;
    }
    if (!target.open(options.archive, options.overwrite))
        return nullptr;
    Fd fd(target.release_fd());
    FilePtr file(open_file_stream(fd.get(), true));
    if (!file) {
        report_errno(options.archive, errno);
        return nullptr;
    }
    fd_out = fd.release();
    return file;
}

// How the writer may use the archive stream, written to `fd`: a regular file
// (unless opened for appending) can be sought back in, and the walk may meet
// it.
static archive_output describe_output(FILE *file, int fd, const std::string &label,
                                      const archive_file &target) {
    archive_output output{
        file, label, std::nullopt, target.replaced(), target.temporary(), target.entry(), false};
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        output.self = identity_of(st);
        const int flags = fcntl(fd, F_GETFL);
        output.seekable = flags >= 0 && (flags & O_APPEND) == 0;
        output.fd = fd;
    }
    return output;
}

// The archive stream compressed with zstd: the compressing stream takes
// `file` over, and closing it ends the last frame. It runs --jobs of its
// workers, but no more than there are CPUs to run them: each holds two frames
// and its own tables, so workers beyond the CPUs cost memory and give no
// speed. The bytes are the same for any number.
static FilePtr compress_output(FilePtr file, const create_options &options,
                               const std::string &label) {
    const unsigned workers = std::min(options.jobs, online_cpus());
    FILE *compressed = zstd_compressing_stream(file.get(), options.zstd_level, workers);
    if (compressed == nullptr) {
        report_errno(label, "cannot compress", errno);
        return nullptr;
    }
    file.release();
    // This thread walks, and the pipeline's threads start from it: each wakes
    // thousands of times for a moment's work and hands it on, so they ask for
    // short slices, to go ahead of the workers compressing as they wake.
    request_time_slice(zstd_feed_slice);
    return FilePtr(compressed);
}

// Flush and close the archive; false (reported) when its last bytes failed.
// After a write failure the run reported, what the stream still held fails
// too: that is not reported a second time.
static bool close_output(FilePtr file, const std::string &label, bool failure_reported) {
    const auto failed = [&] {
        if (errno == ENOMEM)
            exit_out_of_memory(); // the compressor's memory, not the disk
        if (!failure_reported)
            report_errno(label, "write failed", errno);
        return false;
    };
    if (fflush(file.get()) != 0)
        return failed();
    FILE *raw = file.release();
    if (raw != stdout && fclose(raw) != 0)
        return failed();
    return true;
}

// The entries of a list file, each ended by `end` (the last may lack it);
// empty ones are skipped. `-` is standard input. False (reported) when it
// cannot be read.
static bool read_list(const std::string &file, char end,
                      const std::function<void(std::string)> &out) {
    const FilePtr in(file == "-" ? stdin : fopen(file.c_str(), "re"));
    if (!in) {
        report_errno(file, errno);
        return false;
    }
    std::string entry;
    for (int c; (c = getc(in.get())) != EOF;) {
        if (c != end) {
            entry += (char)c;
        } else if (!entry.empty()) {
            out(std::move(entry));
            entry.clear();
        }
    }
    if (!entry.empty())
        out(std::move(entry));
    const bool ok = ferror(in.get()) == 0;
    if (!ok)
        report_errno(file, "cannot read", errno);
    return ok;
}

// The -C directories, each opened relative to the one before it; empty
// (reported) when one cannot be.
static std::vector<Fd> open_directories(const std::vector<std::string> &directories) {
    std::vector<Fd> fds;
    for (const std::string &dir : directories) {
        const int at = fds.empty() ? AT_FDCWD : fds.back().get();
        Fd fd(openat(at, dir.c_str(), dir_open_path));
        if (!fd.valid()) {
            report_errno("-C " + dir, errno);
            return {};
        }
        fds.push_back(std::move(fd));
    }
    return fds;
}

// Whether a walked object is stored under --newer-mtime: directories
// always (the tree stays whole), anything else when modified at or after it.
static bool new_enough(const walk_item &item, const std::optional<uint64_t> &newer) {
    if (!newer || item.error != 0 || item.changed || S_ISDIR(item.st.st_mode))
        return true;
    return item.st.st_mtim.tv_sec >= 0 && (uint64_t)item.st.st_mtim.tv_sec >= *newer;
}

// Whether the files' digest and the seal's can be made: a crypto library
// configured without them would fail every entry, so it is said once, in its
// own words, before ARCHIVE is created. Memory that is short now may not be
// later: each entry is left to find out.
static bool digests_can_start(const std::string &label, skorva_algorithm files) {
    for (const skorva_algorithm tag : {files, sha256}) {
        Digest digest;
        if (skorva_digest_start(digest.get(), tag) == -1 && skorva_digest_refused()) {
            report(label, skorva_digest_failure());
            return false;
        }
    }
    return true;
}

// How create's options shape each entry.
static tree_options tree_options_of(const create_options &options) {
    tree_options tree;
    tree.digest = options.digest;
    tree.jobs = options.jobs;
    tree.xattrs = options.attrs.xattrs;
    tree.dereference = options.dereference;
    tree.xattr_include = options.attrs.include;
    tree.xattr_exclude = options.attrs.exclude;
    tree.owner = options.owner;
    tree.group = options.group;
    tree.mtime = options.mtime;
    tree.hook = tree_test_hook;
    return tree;
}

// End the archive with its seal unless a write `failed` already, and tell
// what became of it. False when what was written is no archive.
static bool seal(archive_writer &writer, create_log &log, const std::string &label, bool failed) {
    bool signed_it = true;
    if (!failed && !writer.put_seal(&signed_it)) {
        log.write_failed(label);
        return false;
    }
    if (!writer.sealed())
        log.problem(label, "cannot seal the archive: out of memory", true);
    else if (!signed_it)
        log.problem(label, "cannot sign the archive: its seal is not signed", true);
    return !failed;
}

// One heap for every thread. A worker allocates the contents it reads and
// the writer frees them, so with a heap to each worker every heap kept the
// most its worker ever held (a budget's worth each, 30 MiB more at --jobs
// 4), where one heap keeps the budget once. A few allocations an entry do
// not make its lock a point of waiting.
static void share_one_heap() {
    mallopt(M_ARENA_MAX, 1);
}

int run_create(const create_options &given) {
    // The PATHs and patterns of list files join those of the command line.
    create_options options = given;
    // A file size limit fails the write that meets it, which removes the
    // temporary as any failed write does, instead of killing the command.
    signal(SIGXFSZ, SIG_IGN);
    for (const create_path &file : given.files_from)
        if (!read_list(file.path, given.null_separated ? '\0' : '\n', [&](std::string path) {
                options.paths.push_back({std::move(path), file.directory});
            }))
            return exit_usage;
    walk_rules rules{options.excludes, options.one_file_system, options.dereference};
    rules.hook = tree_test_hook;
    // The walk's statuses are taken by the workers while they have no file
    // to read: a tree of small files is mostly that.
    stat_ahead ahead;
    rules.ahead = &ahead;
    for (const exclude_file &file : given.exclude_from)
        if (!read_list(file.path, '\n', [&](std::string pattern) {
                rules.excludes.push_back(file.wildcards ? std::move(pattern)
                                                        : literal_pattern(pattern));
            }))
            return exit_usage;
    if (options.paths.empty()) {
        note("create: no PATH given, and none in the files of -T");
        return exit_usage;
    }
    const std::vector<std::string> names = names_for_paths(options.paths);
    const std::string label = options.archive == "-" ? "standard output" : options.archive;
    // The -C directories are opened before ARCHIVE is created or emptied, so
    // that one that cannot be entered leaves an existing archive as it was.
    const std::vector<Fd> directories = open_directories(options.directories);
    if (directories.size() != options.directories.size())
        return exit_usage;
    Fd start(directories.empty() ? -1 : open(".", dir_open_path));
    if (!directories.empty() && !start.valid()) {
        report_errno("the working directory", errno);
        return exit_usage;
    }
    // The key is read before ARCHIVE is created, so that a key that cannot
    // be used leaves no archive behind.
    signing_key signer;
    if (!options.sign_key.empty() && !signer.load(options.sign_key, true))
        return exit_usage;
    if (!digests_can_start(label, options.digest))
        return exit_usage;
    keep_freed_memory();
    share_one_heap();
    archive_file target; // outlives the stream, and removes its temporary unless committed
    std::unique_ptr<char[]> buffer; // outlives the stream
    int out_fd = -1;
    FilePtr out = open_output(options, target, out_fd);
    if (!out)
        return exit_usage;
    archive_output output = describe_output(out.get(), out_fd, label, target); // of the file itself
    if (!options.sign_key.empty())
        output.signer = signer.get();
    if (options.zstd_level != 0) {
        if (!(out = compress_output(std::move(out), options, label)))
            return exit_usage;
        output.out = out.get();
        output.seekable = false; // compressed bytes cannot be sought back in
    }
    // A compressing stream copies each write into its frame itself.
    if (options.zstd_level == 0 && !buffer_stream(out.get(), archive_buffer_size, buffer)) {
        report(label, "cannot set up the stream");
        return exit_usage;
    }
    // Shared out once every descriptor the run keeps is open.
    const descriptor_budget budget = share_descriptors();
    rules.open_levels = budget.walk_levels;
    int status = exit_ok;
    bool written;
    const tree_options tree = tree_options_of(options);
    {
        archive_writer writer(output.out, output.seekable, output.signer);
        if (!writer.put_signature()) {
            report_errno(label, "write failed", errno);
            return exit_data;
        }
        const std::unique_ptr<skorva_ext_binder, void (*)(skorva_ext_binder *)> binder(
            skorva_ext_binder_new(!options.attrs.numeric_owner), skorva_ext_binder_free);
        if (!binder)
            throw std::bad_alloc();
        create_log log(options.verbose, options.archive == "-" ? stderr : stdout);
        pipeline run(tree, output, budget, writer, *binder, log);
        run.help_walk(ahead);
        run.start();
        int here = -1; // the -C directory the process is in
        for (size_t i = 0; i < options.paths.size(); i++) {
            const create_path &path = options.paths[i];
            if (path.directory != here) {
                const int fd = path.directory < 0 ? start.get() : directories[path.directory].get();
                if (fchdir(fd) != 0) {
                    report_errno(path.directory < 0 ? std::string("the working directory")
                                                    : "-C " + options.directories[path.directory],
                                 errno);
                    status = exit_data;
                    break;
                }
                here = path.directory;
            }
            bool going = true;
            walk_tree(path.path, names[i], rules, [&](const walk_item &item) {
                return !new_enough(item, options.newer_mtime) || (going = run.add(item));
            });
            if (!going)
                break;
        }
        run.finish();
        log.finish();
        written = seal(writer, log, label, run.output_failed());
        status = std::max(status, log.status());
    }
    // No thread but this one is left while ARCHIVE is put in place: the
    // pipeline's ended with it.
    // The archive replaces ARCHIVE only when all of it was written and the
    // run did not end as wrong usage.
    if (!close_output(std::move(out), label, !written)) {
        status = exit_data;
        written = false;
    }
    if (written && status != exit_usage && !target.commit())
        status = exit_data;
    return status;
}
