// `skorva create`: open the archive, walk the trees, and hand every object to
// the pipeline that makes and writes the nodes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "archive_file.h"
#include "commands.h"
#include "member.h"
#include "pipeline.h"
#include "report.h"
#include "stream.h"
#include "walk.h"
#include "zstd_stream.h"

// Member names of the PATHs, with one note for each kind of prefix dropped.
static std::vector<path_name> names_for_paths(const std::vector<std::string> &paths) {
    std::vector<path_name> names;
    bool root_noted = false, dotdot_noted = false;
    for (const std::string &path : paths) {
        names.push_back(name_for_path(path));
        if (names.back().had_root && !root_noted) {
            note("removing leading '/' from member names");
            root_noted = true;
        }
        if (names.back().had_dotdot && !dotdot_noted) {
            note("removing leading components up to '..' from member names");
            dotdot_noted = true;
        }
    }
    return names;
}

// The archive stream: standard output, or the file that `target` opens.
static FilePtr open_output(const create_options &options, archive_file &target) {
    if (options.archive == "-") {
        if (isatty(STDOUT_FILENO) == 1) {
            report("standard output", "refusing to write an archive to a terminal");
            return nullptr;
        }
        return FilePtr(stdout);
    }
    if (!target.open(options.archive, options.overwrite))
        return nullptr;
    Fd fd(target.release_fd());
    FilePtr file(fdopen(fd.get(), "wb"));
    if (!file) {
        report_errno(options.archive, errno);
        return nullptr;
    }
    fd.release();
    return file;
}

// How the writer may use the archive stream: a regular file (unless opened
// for appending) can be sought back in, and the walk may meet it.
static archive_output describe_output(FILE *file, const std::string &label,
                                      const archive_file &target) {
    archive_output output{
        file, label, std::nullopt, target.replaced(), target.temporary(), target.entry(), false};
    struct stat st;
    if (fstat(fileno(file), &st) == 0 && S_ISREG(st.st_mode)) {
        output.self = key_of(st);
        const int flags = fcntl(fileno(file), F_GETFL);
        output.seekable = flags >= 0 && (flags & O_APPEND) == 0;
    }
    return output;
}

// The archive stream compressed with zstd: the compressing stream takes
// `file` over, and closing it ends the frame.
static FilePtr compress_output(FilePtr file, const create_options &options,
                               const std::string &label) {
    FILE *compressed = zstd_compressing_stream(file.get(), options.zstd_level, options.jobs);
    if (compressed == nullptr) {
        report_errno(label, "cannot compress", errno);
        return nullptr;
    }
    file.release();
    return FilePtr(compressed);
}

// Flush and close the archive; false (reported) when its last bytes failed.
static bool close_output(FilePtr file, const std::string &label) {
    if (fflush(file.get()) != 0) {
        report_errno(label, "write failed", errno);
        return false;
    }
    FILE *raw = file.release();
    if (raw != stdout && fclose(raw) != 0) {
        report_errno(label, "write failed", errno);
        return false;
    }
    return true;
}

// The entries of a list file, each ended by `end` (the last may lack it);
// empty ones are skipped. `-` is standard input. False (reported) when it
// cannot be read.
static bool read_list(const std::string &file, char end, std::vector<std::string> &out) {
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
            out.push_back(std::move(entry));
            entry.clear();
        }
    }
    if (!entry.empty())
        out.push_back(std::move(entry));
    const bool ok = ferror(in.get()) == 0;
    if (!ok)
        report_errno(file, "cannot read", errno);
    return ok;
}

int run_create(const create_options &given) {
    // The PATHs and patterns of list files join those of the command line.
    create_options options = given;
    for (const std::string &file : given.files_from)
        if (!read_list(file, given.null_separated ? '\0' : '\n', options.paths))
            return exit_usage;
    walk_rules rules{options.excludes, options.one_file_system};
    for (const std::string &file : given.exclude_from)
        if (!read_list(file, '\n', rules.excludes))
            return exit_usage;
    if (options.paths.empty()) {
        note("create: no PATH given, and none in the files of -T");
        return exit_usage;
    }
    const std::vector<path_name> names = names_for_paths(options.paths);
    const std::string label = options.archive == "-" ? "standard output" : options.archive;
    // DIR is opened before ARCHIVE is created or emptied, so that a DIR that
    // cannot be entered leaves an existing archive as it was.
    Fd directory;
    if (!options.directory.empty()) {
        directory = Fd(open(options.directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!directory.valid()) {
            report_errno(options.directory, errno);
            return exit_usage;
        }
    }
    keep_freed_memory();
    archive_file target; // outlives the stream, and removes its temporary unless committed
    std::unique_ptr<char[]> buffer; // outlives the stream
    FilePtr out = open_output(options, target);
    if (!out)
        return exit_usage;
    archive_output output = describe_output(out.get(), label, target); // of the file itself
    if (options.zstd_level != 0) {
        if (!(out = compress_output(std::move(out), options, label)))
            return exit_usage;
        output.out = out.get();
        output.seekable = false; // compressed bytes cannot be sought back in
    }
    if (!buffer_stream(out.get(), archive_buffer_size, buffer)) {
        report(label, "cannot set up the stream");
        return exit_usage;
    }
    if (directory.valid() && fchdir(directory.get()) != 0) {
        report_errno(options.directory, errno);
        return exit_usage;
    }
    if (skorva_try_put_header(out.get()) != 0) {
        report_errno(label, "write failed", errno);
        return exit_data;
    }

    int status;
    bool written;
    {
        pipeline run(options, output);
        run.start();
        for (size_t i = 0; i < options.paths.size(); i++) {
            bool going = true;
            walk_tree(options.paths[i], names[i].name, rules,
                      [&](const walk_item &item) { return going = run.add(item); });
            if (!going)
                break;
        }
        status = run.finish();
        written = !run.output_failed();
    }
    // The archive replaces ARCHIVE only when all of it was written and the
    // run did not end as wrong usage.
    if (!close_output(std::move(out), label)) {
        status = exit_data;
        written = false;
    }
    if (written && status != exit_usage && !target.commit())
        status = exit_data;
    return status;
}
