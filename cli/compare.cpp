// `skorva compare`: every selected entry against the object of its name
// beneath DIR. Each field the entry carries is compared with the object's
// status; a regular file's contents are digested on disk with the entry's
// algorithm, on worker threads (digest_stage, by the place of the disk file),
// so the archive's contents are never read where the archive can seek: the
// reader skips them. Lines come out in archive order: an entry whose digest
// is still being taken holds back the lines of those after it.
//
// Objects on disk are reached the way the extractor reaches them: each
// directory on the way opened beneath DIR without following a symbolic link
// through a chain held from one entry to the next (beneath.h), the last
// component taken with AT_SYMLINK_NOFOLLOW and a file opened with O_NOFOLLOW
// and checked to be the object whose status was taken.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "beneath.h"
#include "commands.h"
#include "create.h"
#include "digest_stage.h"
#include "extractor.h"
#include "handles.h"
#include "member.h"
#include "progress.h"
#include "reader.h"
#include "report.h"
#include "stream.h"
#include "test_hook.h"

namespace {

constexpr size_t chunk_size = size_t{1} << 20;

std::string kind_word(skorva_filetype kind) {
    switch (kind) {
    case regular:
        return "regular file";
    case hardlink:
        return "hard link";
    case softlink:
        return "symbolic link";
    case directory:
        return "directory";
    case character:
        return "character device";
    case block:
        return "block device";
    case fifo:
        return "named pipe";
    default:
        return "unknown";
    }
}

std::string disk_kind_word(mode_t mode) {
    if (S_ISREG(mode))
        return kind_word(regular);
    if (S_ISLNK(mode))
        return kind_word(softlink);
    if (S_ISDIR(mode))
        return kind_word(directory);
    if (S_ISCHR(mode))
        return kind_word(character);
    if (S_ISBLK(mode))
        return kind_word(block);
    if (S_ISFIFO(mode))
        return kind_word(fifo);
    if (S_ISSOCK(mode))
        return "socket";
    return "unknown";
}

// Whether the disk object of status `mode` is of the entry's kind (a hard
// link's own kind is that of its target, checked apart).
bool same_kind(skorva_filetype kind, mode_t mode) {
    switch (kind) {
    case regular:
        return S_ISREG(mode);
    case hardlink:
        return !S_ISDIR(mode);
    case softlink:
        return S_ISLNK(mode);
    case directory:
        return S_ISDIR(mode);
    case character:
        return S_ISCHR(mode);
    case block:
        return S_ISBLK(mode);
    case fifo:
        return S_ISFIFO(mode);
    default:
        return false;
    }
}

std::string octal(unsigned mode) {
    char buf[16];
    snprintf(buf, sizeof buf, "%04o", mode);
    return buf;
}

std::string utc_time(int64_t seconds) {
    const time_t t = (time_t)seconds;
    struct tm tm;
    char buf[64];
    if (gmtime_r(&t, &tm) == nullptr || strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0)
        return std::to_string(seconds);
    return buf;
}

// One entry's lines, held until every entry before it is printed; `digest`
// while its file's verdict is awaited.
struct outcome {
    std::string name;
    std::vector<std::string> lines;
    bool digest = false;
};

// Entries held at most; beyond, the oldest verdict is waited for.
constexpr size_t max_held = size_t{1} << 16;

// The disk files handed to the digest stage and not yet digested. Each is
// closed by the worker that digested it, as soon as it has, so that a big
// file whose verdict holds back the lines after it does not hold the files
// after it open too.
//
// Few files are handed ahead (four for each worker, and a few more): the
// stage gives each file to the worker with the least load when it is
// handed, so files handed nearly in time go to a worker that is free,
// whatever their sizes, where long queues would leave workers idle while
// one still holds big files. A producer that found them all open waits
// until half are closed, then hands the next ones in one go: woken once for
// many files, not once for each.
class open_files {
  public:
    explicit open_files(unsigned jobs) : max_open_(4 * jobs + 16) {}

    // Wait while the most are open, until half are closed, then count `fd`
    // as open; its sink closes it.
    digest_sink add(int fd) {
        std::unique_lock lock(mutex_);
        if (open_ >= max_open_) {
            waiting_ = true;
            room_.wait(lock, [&] { return open_ <= max_open_ / 2; });
            waiting_ = false;
        }
        open_++;
        return {nullptr, closed, new handed{this, fd}};
    }

  private:
    struct handed {
        open_files *files;
        int fd;
    };
    static void closed(void *context, digest_verdict) {
        const std::unique_ptr<handed> h(static_cast<handed *>(context));
        close(h->fd);
        open_files &files = *h->files;
        bool wake;
        {
            const std::lock_guard lock(files.mutex_);
            files.open_--;
            wake = files.waiting_ && files.open_ == files.max_open_ / 2;
        }
        if (wake)
            files.room_.notify_one();
    }

    const unsigned max_open_;
    std::mutex mutex_;
    std::condition_variable room_;
    unsigned open_ = 0;
    bool waiting_ = false; // the producer waits for room
};

class comparison {
  public:
    explicit comparison(const compare_options &options)
        : options_(options), selection_(options.names), open_(options.jobs) {}

    // Open DIR; false (reported) when it cannot be.
    bool open();
    void entry(const skorva_node &node, entry_contents *contents);
    // Print what is held: everything (`all`) or what is ready.
    void settle(bool all);
    // NAMEs that selected nothing.
    void finish();

    bool stop = false;                 // standard output failed
    progress_line *progress = nullptr; // kept off while lines print
    int status = exit_ok;

  private:
    // The directory that holds `name`'s last component, with that component
    // in `base`; -1 with the outcome's line set. The chain's descriptor: valid
    // until the next reach (a hard link's target is reached through it too).
    int reach_parent(const std::string &name, std::string *base, outcome &out);
    void differs(outcome &out, const char *what, const std::string &archive,
                 const std::string &disk);
    void compare_fields(const skorva_node &node, const struct stat &st, outcome &out);
    void compare_link(const skorva_node &node, const struct stat &st, outcome &out);
    void compare_target(const skorva_node &node, int dir, const std::string &base, outcome &out);
    void compare_file(const skorva_node &node, int dir, const std::string &base,
                      const struct stat &st, entry_contents *contents, outcome &out);
    void compare_bytes(int fd, entry_contents &contents, outcome &out);
    void print(const outcome &out);

    const compare_options &options_;
    member_selection selection_;
    Fd root_;
    std::unique_ptr<skorva_beneath, decltype(&skorva_beneath_close)> chain_{nullptr,
                                                                            skorva_beneath_close};
    open_files open_;                     // before stage_, so that it outlives the stage's workers
    std::unique_ptr<digest_stage> stage_; // made when the first file is digested
    std::deque<outcome> held_;
    std::unique_ptr<uint8_t[]> archive_chunk_, disk_chunk_;
};

bool comparison::open() {
    const std::string dir = options_.directory.empty() ? "." : options_.directory;
    root_.reset(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root_.valid()) {
        report_errno(options_.directory.empty() ? dir : "-C " + dir, errno);
        return false;
    }
    skorva_beneath *chain = nullptr;
    if (skorva_beneath_open(root_.get(), &chain) != 0)
        throw std::bad_alloc();
    chain_.reset(chain);
    return true;
}

int comparison::reach_parent(const std::string &name, std::string *base, outcome &out) {
    skorva_parent p;
    const int rc = skorva_beneath_parent(chain_.get(), name.data(), name.size(), &p);
    if (rc == -1)
        throw std::bad_alloc();
    if (rc == 0) {
        base->assign(name, p.entry, p.entry_len);
        return p.fd;
    }
    const std::string subject = printable(std::string_view(name).substr(0, p.subject_len));
    if (rc == 1)
        out.lines.push_back(printable(out.name) + ": cannot compare: " + p.why);
    else if (p.error == ENOENT || p.error == ENOTDIR)
        out.lines.push_back(printable(out.name) + ": missing on disk");
    else if (p.error == ELOOP)
        out.lines.push_back(printable(out.name) +
                            ": cannot compare: refusing to follow the symbolic link '" + subject +
                            "'");
    else
        out.lines.push_back(printable(out.name) + ": cannot compare: cannot open directory '" +
                            subject + "': " + strerror(p.error));
    return -1;
}

void comparison::differs(outcome &out, const char *what, const std::string &archive,
                         const std::string &disk) {
    out.lines.push_back(printable(out.name) + ": " + what + " differs (archive " +
                        printable(archive) + ", disk " + printable(disk) + ")");
}

// Permission bits, owner, group and time, as --ignore leaves them.
void comparison::compare_fields(const skorva_node &node, const struct stat &st, outcome &out) {
    const skorva_filetype kind = node.filetype.tag;
    // A symbolic link's own bits are not kept by the system.
    if (!options_.ignore_mode && kind != softlink) {
        // An earlier writer's word lacks 0040, 0100 and 0200: those are not compared.
        const unsigned carried =
            (node.mode.val & skorva_mode_partial) != 0 ? 07777u & ~0340u : 07777u;
        const unsigned stored = node.mode.val & carried;
        if (stored != (st.st_mode & carried))
            differs(out, "mode", octal(stored), octal(st.st_mode & carried));
    }
    if (!options_.ignore_owner && node.uid.val != st.st_uid)
        differs(out, "owner", std::to_string(node.uid.val), std::to_string(st.st_uid));
    if (!options_.ignore_group && node.gid.val != st.st_gid)
        differs(out, "group", std::to_string(node.gid.val), std::to_string(st.st_gid));
    if (!options_.ignore_mtime && (int64_t)node.mtime.val != (int64_t)st.st_mtim.tv_sec)
        differs(out, "mtime", utc_time((int64_t)node.mtime.val), utc_time(st.st_mtim.tv_sec));
}

// A hard link: the disk object must be the one at the link's target.
void comparison::compare_link(const skorva_node &node, const struct stat &st, outcome &out) {
    const std::string target = node_target(node);
    const std::string shown = "link to " + target;
    skorva_parent p;
    const int rc = skorva_beneath_parent(chain_.get(), target.data(), target.size(), &p);
    if (rc == -1)
        throw std::bad_alloc();
    if (rc == 1) {
        differs(out, "link", shown, "unreachable target");
        return;
    }
    struct stat t;
    if (p.fd < 0 ||
        fstatat(p.fd, target.substr(p.entry, p.entry_len).c_str(), &t, AT_SYMLINK_NOFOLLOW) != 0) {
        differs(out, "link", shown, "no " + target);
        return;
    }
    if (t.st_dev != st.st_dev || t.st_ino != st.st_ino)
        differs(out, "link", shown, "another object than " + target);
}

void comparison::compare_target(const skorva_node &node, int dir, const std::string &base,
                                outcome &out) {
    skorva_filename target{};
    const int rc = skorva_read_link(dir, base.c_str(), 0, &target);
    if (rc != 0) {
        out.lines.push_back(printable(out.name) + ": cannot compare: " +
                            (rc == 2   ? strerror(errno)
                             : rc == 1 ? "target too long"
                                       : "out of memory"));
        return;
    }
    const std::string disk(target.name, target.len.val);
    skorva_filename_deinit(&target);
    const std::string stored = node_target(node);
    if (stored != disk)
        differs(out, "target", stored, disk);
}

// Contents read from the archive and from disk side by side: for an entry
// stored without a digest.
void comparison::compare_bytes(int fd, entry_contents &contents, outcome &out) {
    if (!archive_chunk_) {
        archive_chunk_.reset(new uint8_t[chunk_size]);
        disk_chunk_.reset(new uint8_t[chunk_size]);
    }
    uint64_t at = 0;
    while (contents.left() > 0) {
        const size_t n = contents.read(archive_chunk_.get(), chunk_size);
        if (contents.cut())
            return; // the reader reports the archive
        size_t got = 0;
        while (got < n) {
            const ssize_t r = pread(fd, disk_chunk_.get() + got, n - got, (off_t)(at + got));
            if (r <= 0) {
                out.lines.push_back(printable(out.name) + ": contents differ (disk file " +
                                    (r < 0 ? std::string("unreadable: ") + strerror(errno)
                                           : std::string("shorter")) +
                                    ")");
                return;
            }
            got += (size_t)r;
        }
        if (memcmp(archive_chunk_.get(), disk_chunk_.get(), n) != 0) {
            out.lines.push_back(printable(out.name) + ": contents differ");
            return;
        }
        at += n;
    }
}

void comparison::compare_file(const skorva_node &node, int dir, const std::string &base,
                              const struct stat &st, entry_contents *contents, outcome &out) {
    const uint64_t size = node.filetype.file.len.val;
    if ((uint64_t)st.st_size != size) {
        differs(out, "size", std::to_string(size), std::to_string(st.st_size));
        return;
    }
    if (size == 0)
        return;
    // Never through a link, never hanging on a pipe swapped in for the file.
    int opened;
    struct stat now;
    const int rc = skorva_open_regular(dir, base.c_str(), &st, &opened, &now);
    Fd fd(opened);
    if (rc == 2) {
        out.lines.push_back(printable(out.name) + ": cannot compare: " + strerror(errno));
        return;
    }
    if (rc == 1) {
        out.lines.push_back(printable(out.name) +
                            ": cannot compare: changed during the comparison");
        return;
    }
    const skorva_cksum &sum = node.filetype.file.cksum;
    if (sum.tag == skip) {
        if (contents != nullptr)
            compare_bytes(fd.get(), *contents, out);
        return;
    }
    if (!stage_)
        stage_ = std::make_unique<digest_stage>(options_.jobs, chunk_size, 2);
    const int handed = fd.release();
    stage_->hand_place(sum, handed, 0, size, open_.add(handed));
    out.digest = true;
}

void comparison::entry(const skorva_node &node, entry_contents *contents) {
    const std::string stored = node_name(node);
    const char *why = nullptr;
    std::optional<std::string> name = extracted_name(stored, &why);
    if (!name) {
        settle(true);
        report(stored, why);
        status = exit_data;
        return;
    }
    outcome out;
    out.name = std::move(*name);
    if (!selection_.selects(out.name))
        return;
    test_hook(hook_point::comparing, out.name, -1, nullptr, -1);
    std::string base;
    const int dir = reach_parent(out.name, &base, out);
    struct stat st;
    if (dir >= 0 && fstatat(dir, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        out.lines.push_back(printable(out.name) +
                            (errno == ENOENT || errno == ENOTDIR
                                 ? std::string(": missing on disk")
                                 : std::string(": cannot compare: ") + strerror(errno)));
    } else if (dir >= 0) {
        const skorva_filetype kind = node.filetype.tag;
        if (!same_kind(kind, st.st_mode)) {
            differs(out, "kind", kind_word(kind), disk_kind_word(st.st_mode));
        } else {
            compare_fields(node, st, out);
            if (kind == hardlink)
                compare_link(node, st, out); // moves the chain on: `dir` is done with
            else if (kind == softlink)
                compare_target(node, dir, base, out);
            else if ((kind == character || kind == block) &&
                     (node.filetype.dev.major.val != major(st.st_rdev) ||
                      node.filetype.dev.minor.val != minor(st.st_rdev)))
                differs(out, "device",
                        std::to_string(node.filetype.dev.major.val) + "," +
                            std::to_string(node.filetype.dev.minor.val),
                        std::to_string(major(st.st_rdev)) + "," +
                            std::to_string(minor(st.st_rdev)));
            else if (kind == regular)
                compare_file(node, dir, base, st, contents, out);
        }
    }
    held_.push_back(std::move(out));
    settle(false);
    if (held_.size() > max_held)
        settle(true);
}

void comparison::print(const outcome &out) {
    const progress_line::guard held = progress != nullptr && !out.lines.empty()
                                          ? progress->before_line_on(stdout)
                                          : progress_line::guard{};
    for (const std::string &line : out.lines) {
        fputs(line.c_str(), stdout);
        putchar('\n');
    }
    if (!out.lines.empty())
        status = exit_data;
    if (standard_output_failed())
        stop = true;
}

void comparison::settle(bool all) {
    while (!held_.empty()) {
        outcome &front = held_.front();
        if (front.digest) {
            const std::optional<digest_verdict> verdict = all ? stage_->wait() : stage_->poll();
            if (!verdict)
                return;
            if (*verdict == digest_verdict::differs)
                front.lines.push_back(printable(front.name) + ": contents differ");
            else if (*verdict != digest_verdict::sound)
                front.lines.push_back(printable(front.name) +
                                      ": contents differ (the disk file could not be read whole)");
        }
        print(front);
        held_.pop_front();
    }
}

void comparison::finish() {
    settle(true);
    for (const std::string &name : selection_.unmatched()) {
        fflush(stdout);
        report(name, "not found in archive");
        status = exit_data;
    }
}

} // namespace

int run_compare(const compare_options &options) {
    archive_reader reader;
    if (const int status = reader.open(options.archive); status != exit_ok)
        return status;
    comparison cmp(options);
    if (!cmp.open())
        return exit_usage;
    std::unique_ptr<char[]> unused;
    buffer_stream(stdout, size_t{1} << 16, unused);
    progress_line progress(reader.size());
    reader.show_progress(&progress);
    cmp.progress = &progress;

    const auto read = reader.read_all({[&](const skorva_node &node, entry_contents *contents) {
                                           cmp.entry(node, contents);
                                           if (cmp.stop)
                                               reader.stop();
                                       },
                                       [&] { cmp.settle(true); }});
    if (read.damaged)
        cmp.status = exit_data;
    cmp.finish();
    if (read.reached_end && reader.seal() == seal_state::plain_end) {
        fflush(stdout);
        reader.report_seal(); // a note: the records compared are not proven
    }
    progress.finish();
    if (!finish_standard_output())
        cmp.status = exit_data;
    return cmp.status;
}
