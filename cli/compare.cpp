// `skorva compare`: every selected entry against the object of its name
// beneath DIR. Each field the entry carries is compared with the object's
// status. A regular file's contents are read from the archive and checked
// against their digest, as verify checks them, and compared byte for byte
// with the disk file, both on worker threads (digest_stage): a worker that
// digests a piece of the archive's contents reads the same piece of the
// disk file and compares the two, so reading the archive and reading the
// disk overlap across the workers. With --digests-only the archive's
// contents are skipped and the disk file is digested alone against the
// stored digest. Lines come out in archive order: an entry whose contents
// are still being checked holds back the lines of those after it.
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
#include "extract_jobs.h"
#include "extractor.h"
#include "format.h"
#include "handles.h"
#include "io.h"
#include "member.h"
#include "owner_names.h"
#include "progress.h"
#include "reader.h"
#include "report.h"
#include "stream.h"
#include "test_hook.h"
#include "xattr_text.h"
#include "xattrs.h"
#include "zstd_stream.h"

namespace {

constexpr size_t chunk_size = size_t{1} << 20;

// Whether the disk object of status `mode` is of the entry's kind (a hard
// link's own kind is that of its target, checked apart).
bool same_kind(skorva_filetype kind, mode_t mode) {
    if (kind == hardlink)
        return !S_ISDIR(mode);
    return kind_of_mode(mode) == kind;
}

std::string octal(unsigned mode) {
    char buf[16];
    snprintf(buf, sizeof buf, "%04o", mode);
    return buf;
}

// The disk files handed to the workers and not yet done with. Each is closed
// by the worker that compared it, as soon as it has, so that a big file whose
// verdict holds back the lines after it does not hold the files after it
// open too.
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
    // Four files a worker, within half of the descriptors left under the
    // limit: the rest stay for DIR's chain, the archive and the digests.
    explicit open_files(unsigned jobs) : max_open_(most_open(jobs)) {}

    // Whether add() would wait: the producer first hands over the files it
    // still holds, whose workers then close them.
    bool full() const {
        const std::lock_guard lock(mutex_);
        return open_ >= max_open_;
    }
    // Wait while the most are open, until half are closed, then count one
    // more as open; closed() counts it out.
    void add() {
        std::unique_lock lock(mutex_);
        if (open_ >= max_open_) {
            waiting_ = true;
            room_.wait(lock, [&] { return open_ <= max_open_ / 2; });
            waiting_ = false;
        }
        open_++;
    }
    // Any thread: one added file was closed.
    void closed() {
        bool wake;
        {
            const std::lock_guard lock(mutex_);
            open_--;
            wake = waiting_ && open_ == max_open_ / 2;
        }
        if (wake)
            room_.notify_one();
    }

  private:
    static unsigned most_open(unsigned jobs) {
        const size_t most = 4 * (size_t)jobs + 16, free = free_descriptors();
        return (unsigned)(free == SIZE_MAX ? most : std::clamp<size_t>(free / 2, 1, most));
    }

    const unsigned max_open_;
    mutable std::mutex mutex_;
    std::condition_variable room_;
    unsigned open_ = 0;
    bool waiting_ = false; // the producer waits for room
};

// What comparing a disk file with the archive's bytes found.
enum class disk_state : uint8_t {
    same,       // every byte compared was equal (or none was compared)
    differs,    // a byte differed
    shorter,    // the file ended before its size: it shrank after its status was taken
    unreadable, // a read of it failed (`error` says why)
};

// The check of one regular file's contents, run by the stage's sink on the
// worker that digests them. The producer fills in the first fields before it
// hands the file over; the worker writes the rest before the stage makes the
// verdict known, and never touches the check after; the producer reads them
// once it has taken the verdict.
struct content_check {
    std::string name;        // the entry's name as stored, for reports
    skorva_cksum expected{}; // the stored digest
    int disk = -1;           // the disk file, closed when done; -1: none is compared
    uint64_t size = 0;       // the contents' size
    bool archive = true;     // the digest runs over the archive's bytes, else the disk file's
    open_files *files = nullptr;
    bool cut = false; // the archive ended inside these contents: the reader reports it

    uint64_t at = 0; // bytes compared so far
    disk_state disk_result = disk_state::same;
    int error = 0;                // with unreadable
    bool disk_has_digest = false; // with damaged archive contents: the disk file matches `expected`
    digest_verdict verdict = digest_verdict::sound;

    // The stage's hooks for this check.
    digest_sink sink();
};

// A worker's buffer for the disk side: the stage hands its chunks in pieces
// of at most chunk_size.
uint8_t *disk_buffer() {
    thread_local std::unique_ptr<uint8_t[]> buffer;
    if (!buffer)
        buffer.reset(new uint8_t[chunk_size]);
    return buffer.get();
}

// Read `len` bytes at `at` of `fd` into `buf`: the state it leaves the
// comparison in (same when all arrived), with errno in `*error`.
disk_state read_disk(int fd, uint8_t *buf, size_t len, uint64_t at, int *error) {
    const ssize_t got = pread_full(fd, buf, len, at);
    if (got < 0) {
        *error = errno;
        return disk_state::unreadable;
    }
    return (size_t)got < len ? disk_state::shorter : disk_state::same;
}

// The next `len` archive bytes, digested already: compared with the disk
// file's bytes at the same place, until one differs.
void compare_chunk(void *context, const uint8_t *data, size_t len) {
    content_check &c = *static_cast<content_check *>(context);
    for (size_t done = 0; done < len && c.disk_result == disk_state::same;) {
        const size_t n = std::min(len - done, chunk_size);
        uint8_t *buf = disk_buffer();
        c.disk_result = read_disk(c.disk, buf, n, c.at, &c.error);
        if (c.disk_result == disk_state::same && memcmp(buf, data + done, n) != 0)
            c.disk_result = disk_state::differs;
        c.at += n;
        done += n;
    }
}

// Whether the whole disk file `fd` of `size` bytes has the digest `expected`.
bool disk_has_digest(int fd, uint64_t size, const skorva_cksum &expected) {
    Digest digest;
    if (skorva_digest_start(digest.get(), expected.tag) == -1)
        exit_out_of_memory();
    uint8_t *buf = disk_buffer();
    int error = 0;
    for (uint64_t at = 0; at < size;) {
        const size_t n = (size_t)std::min<uint64_t>(size - at, chunk_size);
        if (read_disk(fd, buf, n, at, &error) != disk_state::same)
            return false;
        skorva_digest_update(digest.get(), buf, n);
        at += n;
    }
    return skorva_digest_check(digest.get(), &expected) == skorva_ok;
}

// The verdict on the digested bytes. Where the archive's contents fail their
// digest while the disk file differs from them, the disk file may still be
// the one the archive was made of: it is digested against the stored digest.
void check_done(void *context, digest_verdict verdict) {
    content_check &c = *static_cast<content_check *>(context);
    c.verdict = verdict;
    if (c.disk < 0)
        return;
    if (c.archive && verdict == digest_verdict::differs && c.disk_result != disk_state::same)
        c.disk_has_digest = disk_has_digest(c.disk, c.size, c.expected);
    close(c.disk);
    c.disk = -1;
    c.files->closed();
}

digest_sink content_check::sink() {
    return {archive && disk >= 0 ? compare_chunk : nullptr, check_done, this};
}

// Entries held at most; beyond, the oldest verdict is waited for.
constexpr size_t max_held = size_t{1} << 16;

// One entry's lines, held until every entry before it is printed, and the
// check of its contents while that is awaited.
struct outcome {
    std::string name;
    std::vector<std::string> lines;
    std::unique_ptr<content_check> check;
};

class comparison {
  public:
    explicit comparison(const compare_options &options)
        : options_(options), selection_(options.names, options.wildcards), open_(options.jobs) {}

    // The reader whose entries come: their extension data and the names
    // their owners had.
    void read_from(const archive_reader *reader) { reader_ = reader; }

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
    void compare_xattrs(int dir, const std::string &base, const struct stat &st, outcome &out);
    uint32_t expected_id(bool owner, uint32_t stored);
    void compare_link(const skorva_node &node, const struct stat &st, outcome &out);
    void compare_target(const skorva_node &node, int dir, const std::string &base, outcome &out);
    Fd open_file(const skorva_node &node, int dir, const std::string &base, const struct stat &st,
                 outcome &out);
    void check_contents(const skorva_node &node, entry_contents *contents, Fd disk, outcome &out);
    digest_stage &stage();
    void conclude(outcome &out);
    void print(const outcome &out);

    const compare_options &options_;
    member_selection selection_;
    Fd root_;
    std::unique_ptr<skorva_beneath, decltype(&skorva_beneath_close)> chain_{nullptr,
                                                                            skorva_beneath_close};
    // In this order: the stage's workers are joined before the checks they
    // write into are freed, and the checks before the count they close into.
    open_files open_;
    std::deque<outcome> held_;
    std::unique_ptr<digest_stage> stage_; // made when the first contents are checked
    const archive_reader *reader_ = nullptr;
    std::unique_ptr<skorva_owner_names, void (*)(skorva_owner_names *)> names_{
        skorva_owner_names_new(), skorva_owner_names_free};
};

bool comparison::open() {
    const std::string dir = options_.directory.empty() ? "." : options_.directory;
    root_.reset(::open(dir.c_str(), dir_open_named));
    if (!root_.valid()) {
        report_errno(options_.directory.empty() ? dir : "-C " + dir, errno);
        return false;
    }
    skorva_beneath *chain = nullptr;
    if (skorva_beneath_open(root_.get(), &chain) != 0)
        exit_out_of_memory();
    chain_.reset(chain);
    return true;
}

int comparison::reach_parent(const std::string &name, std::string *base, outcome &out) {
    skorva_parent p;
    const int rc = skorva_beneath_parent(chain_.get(), name.data(), name.size(), &p);
    if (rc == -1)
        exit_out_of_memory();
    if (rc == 0) {
        base->assign(name, p.entry, p.entry_len);
        return p.fd;
    }
    if (rc == 2 && (p.error == ENOENT || p.error == ENOTDIR)) {
        out.lines.push_back(printable(out.name) + ": missing on disk");
        return -1;
    }
    const char *lead = rc == 1 ? p.why : p.reason;
    std::string why = lead != nullptr ? lead : "";
    if (rc == 2) {
        why += printable(std::string_view(name).substr(0, p.subject_len)) + p.reason_end;
        if (p.reason_error != 0)
            why += std::string(": ") + strerror(p.reason_error);
    }
    out.lines.push_back(printable(out.name) + ": cannot compare: " + why);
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
    if (const uint32_t uid = expected_id(true, node.uid.val);
        !options_.ignore_owner && uid != st.st_uid)
        differs(out, "owner", std::to_string(uid), std::to_string(st.st_uid));
    if (const uint32_t gid = expected_id(false, node.gid.val);
        !options_.ignore_group && gid != st.st_gid)
        differs(out, "group", std::to_string(gid), std::to_string(st.st_gid));
    // Nanoseconds where the archive has them.
    const uint32_t nsec = reader_ != nullptr ? reader_->extension().nsec : 0;
    if (!options_.ignore_mtime && ((int64_t)node.mtime.val != (int64_t)st.st_mtim.tv_sec ||
                                   (nsec != 0 && nsec != (uint32_t)st.st_mtim.tv_nsec))) {
        const auto shown = [](int64_t sec, uint32_t ns) {
            return utc_time_text(sec, ns != 0 ? std::optional<uint32_t>(ns) : std::nullopt);
        };
        differs(out, "mtime", shown((int64_t)node.mtime.val, nsec),
                shown(st.st_mtim.tv_sec, nsec != 0 ? (uint32_t)st.st_mtim.tv_nsec : 0));
    }
}

// The id an entry's owner or group has here: the local id of the name the
// archive binds it to, when this system knows the name; else the number.
uint32_t comparison::expected_id(bool owner, uint32_t stored) {
    if (reader_ == nullptr || reader_->bindings() == nullptr || !names_)
        return stored;
    size_t len = 0;
    const char *name = owner ? skorva_ext_reader_owner(reader_->bindings(), stored, &len)
                             : skorva_ext_reader_group(reader_->bindings(), stored, &len);
    uint32_t id;
    if (name == nullptr || !(owner ? skorva_owner_id(names_.get(), name, len, &id)
                                   : skorva_group_id(names_.get(), name, len, &id)))
        return stored;
    return id;
}

// Every extended attribute, by name and value, both ways.
void comparison::compare_xattrs(int dir, const std::string &base, const struct stat &st,
                                outcome &out) {
    if (options_.ignore_xattrs || reader_ == nullptr)
        return;
    const skorva_ext &stored = reader_->extension();
    Fd fd(openat(dir, base.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat now;
    skorva_ext disk{};
    if (!fd.valid() || fstat(fd.get(), &now) != 0 || !skorva_same_object(&now, &st) ||
        skorva_xattrs_load(fd.get(), true, nullptr, &disk) != 0) {
        if (stored.count > 0)
            out.lines.push_back(printable(out.name) +
                                ": cannot compare extended attributes: " + strerror(errno));
        skorva_ext_deinit(&disk);
        return;
    }
    const auto value = [](const skorva_xattr *x) {
        return x == nullptr ? std::string("none") : xattr_value_text(x->value, x->len);
    };
    for (size_t i = 0; i < stored.count; i++) {
        const skorva_xattr &a = stored.attrs[i];
        const skorva_xattr *d = skorva_ext_find(&disk, a.name);
        if (d == nullptr || d->len != a.len || (a.len > 0 && memcmp(d->value, a.value, a.len) != 0))
            differs(out, ("xattr " + printable(a.name)).c_str(), value(&a), value(d));
    }
    for (size_t i = 0; i < disk.count; i++)
        if (skorva_ext_find(&stored, disk.attrs[i].name) == nullptr)
            differs(out, ("xattr " + printable(disk.attrs[i].name)).c_str(), "none",
                    value(&disk.attrs[i]));
    skorva_ext_deinit(&disk);
}

// A hard link: the disk object must be the one at the link's target.
void comparison::compare_link(const skorva_node &node, const struct stat &st, outcome &out) {
    const std::string target = node_target(node);
    const std::string shown = "link to " + target;
    skorva_parent p;
    const int rc = skorva_beneath_parent(chain_.get(), target.data(), target.size(), &p);
    if (rc == -1)
        exit_out_of_memory();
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
    if (!same_object(t, st))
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

// The disk file whose contents are to be compared, opened; invalid, with a
// line where it differs or cannot be, or when there is nothing to compare.
Fd comparison::open_file(const skorva_node &node, int dir, const std::string &base,
                         const struct stat &st, outcome &out) {
    const uint64_t size = node.filetype.file.len.val;
    if ((uint64_t)st.st_size != size) {
        differs(out, "size", std::to_string(size), std::to_string(st.st_size));
        return Fd();
    }
    if (size == 0)
        return Fd();
    // Never through a link, never hanging on a pipe swapped in for the file.
    int opened;
    struct stat now;
    const int rc = skorva_open_regular(dir, base.c_str(), &st, &opened, &now);
    Fd fd(opened);
    if (rc == 2)
        out.lines.push_back(printable(out.name) + ": cannot compare: " + strerror(errno));
    else if (rc == 1)
        out.lines.push_back(printable(out.name) +
                            ": cannot compare: changed during the comparison");
    else
        test_hook(hook_point::opened, out.name, dir, base.c_str(), fd.get());
    return fd;
}

digest_stage &comparison::stage() {
    // Buffers for contents read from the archive; the digest-only check reads
    // the disk files on the workers' own.
    if (!stage_)
        stage_ = std::make_unique<digest_stage>(options_.jobs, chunk_size,
                                                options_.digests_only ? 2 : 0);
    return *stage_;
}

// Files this large are read by a worker where they lie in a seekable
// archive, while the reader goes on; smaller ones are read by the reader
// into the stage's buffers, where many fill one hand-over.
constexpr uint64_t read_in_place = uint64_t{1} << 20;
// For the digest-only check, disk files this large are read by a worker,
// smaller ones by the producer into the stage's buffers.
constexpr uint64_t read_disk_in_place = uint64_t{1} << 16;

// Hand a regular file's contents to the workers: the archive's (when given)
// checked against their digest and compared with `disk` (when open), or,
// for the digest-only check, `disk` alone against the stored digest.
void comparison::check_contents(const skorva_node &node, entry_contents *contents, Fd disk,
                                outcome &out) {
    const skorva_cksum &sum = node.filetype.file.cksum;
    // Without a digest, the archive's bytes are all there is to compare with.
    const bool archive = contents != nullptr && (!options_.digests_only || sum.tag == skip);
    if (!archive && !disk.valid())
        return;
    auto check = std::make_unique<content_check>();
    check->name = node_name(node);
    check->expected = sum;
    check->size = node.filetype.file.len.val;
    check->archive = archive;
    digest_stage &workers = stage();
    if (disk.valid()) {
        if (open_.full())
            workers.flush(); // so that the files it holds get closed
        open_.add();
        check->files = &open_;
        check->disk = disk.release();
    }
    int fd;
    uint64_t offset;
    if (!archive && check->size >= read_disk_in_place) {
        workers.hand_place(sum, check->disk, 0, check->size, check->sink());
    } else if (!archive) {
        // A small disk file is read here into the stage's buffers, where
        // many fill one hand-over, rather than handed to a worker alone.
        uint64_t at = 0;
        const int from = check->disk;
        workers.hand_file(
            sum, check->size,
            [&](void *buf, size_t len) {
                int error = 0;
                if (read_disk(from, static_cast<uint8_t *>(buf), len, at, &error) !=
                    disk_state::same)
                    return size_t{0};
                at += len;
                return len;
            },
            check->sink());
    } else if (check->size >= read_in_place && contents->place(&fd, &offset)) {
        workers.hand_place(sum, fd, offset, check->size, check->sink());
        // Skipped now: contents the archive does not hold are the reader's
        // to report, and then no verdict of them is.
        check->cut = !contents->skip();
    } else {
        workers.hand_file(
            sum, check->size, [&](void *buf, size_t len) { return contents->read(buf, len); },
            check->sink());
    }
    out.check = std::move(check);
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
    Fd disk;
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
            differs(out, "kind", kind_word(kind), mode_kind_word(st.st_mode));
        } else {
            compare_fields(node, st, out);
            if (kind != hardlink)
                compare_xattrs(dir, base, st, out);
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
                disk = open_file(node, dir, base, st, out);
        }
    }
    // The archive's contents are checked whatever the disk holds: a file
    // missing on disk is one the archive must restore.
    if (node.filetype.tag == regular)
        check_contents(node, contents, std::move(disk), out);
    held_.push_back(std::move(out));
    settle(false);
    if (held_.size() > max_held)
        settle(true);
}

// The lines of a checked file's contents: damage of the archive's reported
// as verify reports it, a disk file that differs as a line of its own.
void comparison::conclude(outcome &out) {
    const content_check &c = *out.check;
    bool disk_differs = c.disk_result != disk_state::same;
    if (!c.archive) {
        // The disk file digested alone against the stored digest.
        if (c.verdict == digest_verdict::differs)
            out.lines.push_back(printable(out.name) + ": contents differ");
        else if (c.verdict != digest_verdict::sound)
            out.lines.push_back(printable(out.name) +
                                ": contents differ (the disk file could not be read whole)");
        return;
    }
    switch (c.verdict) {
    case digest_verdict::sound:
        break;
    case digest_verdict::differs:
        fflush(stdout);
        report_bad_contents(c.name);
        status = exit_data;
        // A disk file that matches neither the archive's bytes nor their
        // digest is one that changed.
        disk_differs = disk_differs && !c.disk_has_digest;
        break;
    case digest_verdict::unreadable:
        if (!c.cut) {
            fflush(stdout);
            report(c.name,
                   "contents could not be read: a read error, or the archive shrank while read");
            status = exit_data;
        }
        return;
    case digest_verdict::cut:
        return; // the reader reports the archive
    }
    if (!disk_differs)
        return;
    if (c.disk_result == disk_state::shorter)
        out.lines.push_back(printable(out.name) + ": contents differ (disk file shorter)");
    else if (c.disk_result == disk_state::unreadable)
        out.lines.push_back(printable(out.name) +
                            ": contents differ (disk file unreadable: " + strerror(c.error) + ")");
    else
        out.lines.push_back(printable(out.name) + ": contents differ");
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
        if (front.check) {
            const std::optional<digest_verdict> verdict = all ? stage_->wait() : stage_->poll();
            if (!verdict)
                return;
            conclude(front);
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
    zstd_limit_decoders(options.jobs);
    archive_reader reader(report);
    if (const int status = reader.open(options.archive); status != exit_ok)
        return status;
    comparison cmp(options);
    if (!cmp.open())
        return exit_usage;
    cmp.read_from(&reader);
    std::unique_ptr<char[]> unused;
    buffer_stream(stdout, size_t{1} << 16, unused);
    progress_line progress(reader.size());
    reader.show_progress(progress.reader_hooks());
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
