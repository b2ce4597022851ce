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

// The disk descriptors handed to the workers and not yet done with: for
// each file whose contents are checked, the directory that holds it until
// its worker has opened it, then the file itself until the worker has
// compared it. Each is closed by that worker as soon as it is done with, so
// that a big file whose verdict holds back the lines after it does not hold
// the files after it open too.
//
// The count bounds how far the reading thread runs ahead of the workers; a
// producer that found them all in use waits until half are closed, then
// hands the next ones in one go: woken once for many files, not once for
// each.
class open_files {
  public:
    // Within half of the descriptors left under the limit, once a few are
    // set aside for what is opened after the count is taken (DIR, the
    // directory held for the workers, a pipe the system's libraries may
    // want); the rest stay for DIR's chain, the archive and the digests.
    // Less one for each worker, which holds a file's directory and the file
    // at once while it opens it.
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
        // Enough to keep every worker's buffers of small files full.
        const size_t most = 256 * (size_t)jobs + 64, free = free_descriptors();
        if (free == SIZE_MAX)
            return (unsigned)most;
        const size_t half = (free - std::min<size_t>(free, set_aside)) / 2;
        const size_t room = half >= 2 * (size_t)jobs ? half - jobs : half / 2;
        return (unsigned)std::clamp<size_t>(room, 1, most);
    }

    static constexpr size_t set_aside = 8;
    const unsigned max_open_;
    mutable std::mutex mutex_;
    std::condition_variable room_;
    unsigned open_ = 0;
    bool waiting_ = false; // the producer waits for room
};

// What an entry is compared with on disk, taken from its head and extension
// data by the reading thread, so that any thread can compare it.
struct entry_fields {
    skorva_filetype kind = regular;
    unsigned mode = 0;         // the node's mode word
    uint32_t uid = 0, gid = 0; // the ids its owner and group have here
    int64_t mtime = 0;
    uint32_t nsec = 0; // 0: the archive has none
    uint64_t size = 0; // a regular file's contents
};

// The lines of one entry, in the words every comparison uses.
struct entry_lines {
    const std::string &name; // the entry's name as extracted
    std::vector<std::string> &lines;

    void add(const std::string &what) { lines.push_back(printable(name) + ": " + what); }
    void differs(const char *what, const std::string &archive, const std::string &disk) {
        add(std::string(what) + " differs (archive " + printable(archive) + ", disk " +
            printable(disk) + ")");
    }
};

// The comparisons of an object's status and attributes with its entry.
// They keep no state of their own: the reading thread and the workers call
// them alike.
class object_check {
  public:
    explicit object_check(const compare_options &options) : options_(options) {}

    // Permission bits, owner, group and time, as --ignore leaves them.
    void fields(const entry_fields &entry, const struct stat &st, entry_lines out) const;
    // Every extended attribute of the object open as `fd` (with O_PATH when
    // `path_fd`), by name and value, both ways, against `stored` (null: none
    // are compared).
    void xattrs(const skorva_ext *stored, int fd, bool path_fd, entry_lines out) const;
    // The same for the object `base` of `dir` whose status is `st`, reached
    // without following a link.
    void xattrs_at(const skorva_ext *stored, int dir, const std::string &base,
                   const struct stat &st, entry_lines out) const;
    // A regular file's entry against the object `base` of `dir`: its status,
    // attributes and size. The file, opened once for its attributes and its
    // contents, when its contents are to be compared; else invalid, with a
    // line where it differs or cannot be compared.
    Fd regular_file(const entry_fields &entry, const skorva_ext *stored, int dir,
                    const std::string &base, entry_lines out) const;

  private:
    const compare_options &options_;
};

void object_check::fields(const entry_fields &entry, const struct stat &st, entry_lines out) const {
    // A symbolic link's own bits are not kept by the system.
    if (!options_.ignore_mode && entry.kind != softlink) {
        // An earlier writer's word lacks 0040, 0100 and 0200: those are not compared.
        const unsigned carried = (entry.mode & skorva_mode_partial) != 0 ? 07777u & ~0340u : 07777u;
        const unsigned stored = entry.mode & carried;
        if (stored != (st.st_mode & carried))
            out.differs("mode", octal(stored), octal(st.st_mode & carried));
    }
    if (!options_.ignore_owner && entry.uid != st.st_uid)
        out.differs("owner", std::to_string(entry.uid), std::to_string(st.st_uid));
    if (!options_.ignore_group && entry.gid != st.st_gid)
        out.differs("group", std::to_string(entry.gid), std::to_string(st.st_gid));
    // Nanoseconds where the archive has them.
    const uint32_t nsec = entry.nsec;
    if (!options_.ignore_mtime && (entry.mtime != (int64_t)st.st_mtim.tv_sec ||
                                   (nsec != 0 && nsec != (uint32_t)st.st_mtim.tv_nsec))) {
        const auto shown = [](int64_t sec, uint32_t ns) {
            return utc_time_text(sec, ns != 0 ? std::optional<uint32_t>(ns) : std::nullopt);
        };
        out.differs("mtime", shown(entry.mtime, nsec),
                    shown(st.st_mtim.tv_sec, nsec != 0 ? (uint32_t)st.st_mtim.tv_nsec : 0));
    }
}

void object_check::xattrs(const skorva_ext *stored, int fd, bool path_fd, entry_lines out) const {
    if (options_.ignore_xattrs || stored == nullptr)
        return;
    skorva_ext disk{};
    if (skorva_xattrs_load(fd, path_fd, nullptr, &disk) != 0) {
        if (stored->count > 0)
            out.add(std::string("cannot compare extended attributes: ") + strerror(errno));
        skorva_ext_deinit(&disk);
        return;
    }
    const auto value = [](const skorva_xattr *x) {
        return x == nullptr ? std::string("none") : xattr_value_text(x->value, x->len);
    };
    for (size_t i = 0; i < stored->count; i++) {
        const skorva_xattr &a = stored->attrs[i];
        const skorva_xattr *d = skorva_ext_find(&disk, a.name);
        if (d == nullptr || d->len != a.len || (a.len > 0 && memcmp(d->value, a.value, a.len) != 0))
            out.differs(("xattr " + printable(a.name)).c_str(), value(&a), value(d));
    }
    for (size_t i = 0; i < disk.count; i++)
        if (skorva_ext_find(stored, disk.attrs[i].name) == nullptr)
            out.differs(("xattr " + printable(disk.attrs[i].name)).c_str(), "none",
                        value(&disk.attrs[i]));
    skorva_ext_deinit(&disk);
}

void object_check::xattrs_at(const skorva_ext *stored, int dir, const std::string &base,
                             const struct stat &st, entry_lines out) const {
    if (options_.ignore_xattrs || stored == nullptr)
        return;
    Fd fd(openat(dir, base.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat now;
    if (!fd.valid() || fstat(fd.get(), &now) != 0 || !skorva_same_object(&now, &st)) {
        if (stored->count > 0)
            out.add(std::string("cannot compare extended attributes: ") + strerror(errno));
        return;
    }
    xattrs(stored, fd.get(), true, out);
}

Fd object_check::regular_file(const entry_fields &entry, const skorva_ext *stored, int dir,
                              const std::string &base, entry_lines out) const {
    struct stat st;
    if (fstatat(dir, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        out.add(errno == ENOENT || errno == ENOTDIR
                    ? std::string("missing on disk")
                    : std::string("cannot compare: ") + strerror(errno));
        return Fd();
    }
    if (!S_ISREG(st.st_mode)) {
        out.differs("kind", kind_word(regular), mode_kind_word(st.st_mode));
        return Fd();
    }
    fields(entry, st, out);
    // Opened once, for the attributes and the contents alike: never through a
    // link, never hanging on a pipe swapped in for the file.
    int opened;
    struct stat now;
    const int rc = skorva_open_regular(dir, base.c_str(), &st, &opened, &now);
    const int open_error = errno;
    Fd fd(opened);
    if (rc == 0)
        xattrs(stored, fd.get(), false, out);
    else
        xattrs_at(stored, dir, base, st, out); // a file its owner may not read
    if ((uint64_t)st.st_size != entry.size) {
        out.differs("size", std::to_string(entry.size), std::to_string(st.st_size));
        return Fd();
    }
    if (entry.size == 0)
        return Fd();
    if (rc == 2)
        out.add(std::string("cannot compare: ") + strerror(open_error));
    else if (rc == 1)
        out.add("cannot compare: changed during the comparison");
    else
        test_hook(hook_point::opened, out.name, dir, base.c_str(), fd.get());
    return fd;
}

// What comparing a disk file with the archive's bytes found.
enum class disk_state : uint8_t {
    same,       // every byte compared was equal (or none was compared)
    differs,    // a byte differed
    shorter,    // the file ended before its size: it shrank after its status was taken
    unreadable, // a read of it failed (`error` says why)
};

// A directory the reading thread reached, held for the workers that reach
// the files in it: one descriptor for a run of entries in one directory,
// closed by whichever thread lets go of it last.
struct held_directory {
    Fd fd;
    object_id met; // as the chain met it
};

// The check of one regular file's contents, run by the stage's sink on the
// worker that digests them. The producer fills in the first fields before it
// hands the file over; the worker writes the rest before the stage makes the
// verdict known, and never touches the check after; the producer reads them
// once it has taken the verdict.
struct content_check {
    content_check() = default;
    content_check(const content_check &) = delete;
    content_check &operator=(const content_check &) = delete;
    ~content_check() { skorva_ext_deinit(&stored); }

    const std::string *shown = nullptr; // the entry's name as extracted, for lines
    std::string name;        // the entry's name as stored, for reports, when not `*shown`
    skorva_cksum expected{}; // the stored digest
    int disk = -1;           // the disk file, closed when done; -1: none is compared
    uint64_t size = 0;       // the contents' size
    bool archive = true;     // the digest runs over the archive's bytes, else the disk file's
    open_files *files = nullptr;
    bool cut = false; // the archive ended inside these contents: the reader reports it
    // The disk file's object, when the worker is to reach it (before it
    // compares the first bytes, or with the verdict when there are none):
    // what it is compared with, and the directory that holds it, as the
    // reading thread reached it.
    bool reach = false;
    entry_fields entry;
    const skorva_ext *stored_xattrs = nullptr; // &stored, or null: none compared
    skorva_ext stored{};                       // a copy of the entry's attributes
    std::shared_ptr<const held_directory> dir;
    std::string base;
    const object_check *objects = nullptr;

    std::vector<std::string> lines; // what the worker found of the object
    uint64_t at = 0;                // bytes compared so far
    disk_state disk_result = disk_state::same;
    int error = 0;                // with unreadable
    bool disk_has_digest = false; // with damaged archive contents: the disk file matches `expected`
    digest_verdict verdict = digest_verdict::sound;

    // The stage's hooks for this check.
    digest_sink sink();
};

// The worker's part of an object the producer only reached the directory
// of: its status and attributes compared, and the file opened when its
// contents are to be. The directory's place in the count goes to the file.
void reach_object(content_check &c) {
    Fd fd = c.objects->regular_file(c.entry, c.stored_xattrs, c.dir->fd.get(), c.base,
                                    {*c.shown, c.lines});
    c.reach = false;
    c.dir.reset();
    if (fd.valid())
        c.disk = fd.release();
    else
        c.files->closed();
}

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
    if (c.reach)
        reach_object(c);
    if (c.disk < 0)
        return;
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
    if (c.reach)
        reach_object(c);
    if (c.disk < 0)
        return;
    if (c.archive && verdict == digest_verdict::differs && c.disk_result != disk_state::same)
        c.disk_has_digest = disk_has_digest(c.disk, c.size, c.expected);
    close(c.disk);
    c.disk = -1;
    c.files->closed();
}

digest_sink content_check::sink() {
    return {archive && (disk >= 0 || reach) ? compare_chunk : nullptr, check_done, this};
}

// Entries held at most; beyond, the oldest verdict is waited for.
constexpr size_t max_held = size_t{1} << 16;
// Entries read between two looks at the verdicts of those held.
constexpr unsigned settle_every = 32;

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
        : options_(options), selection_(options.names, options.wildcards), objects_(options),
          open_(options.jobs) {}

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
    entry_fields fields_of(const skorva_node &node);
    const skorva_ext *stored_xattrs() const;
    uint32_t expected_id(bool owner, uint32_t stored);
    void compare_object(const skorva_node &node, int dir, const std::string &base, outcome &out);
    void compare_link(const skorva_node &node, const struct stat &st, outcome &out);
    void compare_target(const skorva_node &node, int dir, const std::string &base, outcome &out);
    bool hand_object(const skorva_node &node, int dir, const std::string &base,
                     content_check &check);
    void check_contents(const skorva_node &node, entry_contents *contents, int dir,
                        const std::string &base, outcome &out);
    digest_stage &stage();
    void conclude(outcome &out);
    void print(const outcome &out);

    const compare_options &options_;
    member_selection selection_;
    const object_check objects_;
    Fd root_;
    std::unique_ptr<skorva_beneath, decltype(&skorva_beneath_close)> chain_{nullptr,
                                                                            skorva_beneath_close};
    // In this order: the stage's workers are joined before the checks they
    // write into are freed, and the checks before the count they close into.
    open_files open_;
    std::deque<outcome> held_;
    std::shared_ptr<const held_directory> last_dir_; // the one handed last
    std::unique_ptr<digest_stage> stage_;            // made when the first contents are checked
    unsigned since_settled_ = 0;                     // entries since held lines were last looked at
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

entry_fields comparison::fields_of(const skorva_node &node) {
    entry_fields f;
    f.kind = node.filetype.tag;
    f.mode = node.mode.val;
    f.uid = expected_id(true, node.uid.val);
    f.gid = expected_id(false, node.gid.val);
    f.mtime = (int64_t)node.mtime.val;
    f.nsec = reader_ != nullptr ? reader_->extension().nsec : 0;
    if (f.kind == regular)
        f.size = node.filetype.file.len.val;
    return f;
}

// The attributes the current entry carries; null when none are compared.
const skorva_ext *comparison::stored_xattrs() const {
    return reader_ != nullptr ? &reader_->extension() : nullptr;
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

// A hard link: the disk object must be the one at the link's target.
void comparison::compare_link(const skorva_node &node, const struct stat &st, outcome &out) {
    entry_lines lines{out.name, out.lines};
    const std::string target = node_target(node);
    const std::string shown = "link to " + target;
    skorva_parent p;
    const int rc = skorva_beneath_parent(chain_.get(), target.data(), target.size(), &p);
    if (rc == -1)
        exit_out_of_memory();
    if (rc == 1) {
        lines.differs("link", shown, "unreachable target");
        return;
    }
    struct stat t;
    if (p.fd < 0 ||
        fstatat(p.fd, target.substr(p.entry, p.entry_len).c_str(), &t, AT_SYMLINK_NOFOLLOW) != 0) {
        lines.differs("link", shown, "no " + target);
        return;
    }
    if (!same_object(t, st))
        lines.differs("link", shown, "another object than " + target);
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
        entry_lines{out.name, out.lines}.differs("target", stored, disk);
}

// An entry other than a regular file against the object `base` of `dir`.
void comparison::compare_object(const skorva_node &node, int dir, const std::string &base,
                                outcome &out) {
    entry_lines lines{out.name, out.lines};
    struct stat st;
    if (fstatat(dir, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        lines.add(errno == ENOENT || errno == ENOTDIR
                      ? std::string("missing on disk")
                      : std::string("cannot compare: ") + strerror(errno));
        return;
    }
    const skorva_filetype kind = node.filetype.tag;
    if (!same_kind(kind, st.st_mode)) {
        lines.differs("kind", kind_word(kind), mode_kind_word(st.st_mode));
        return;
    }
    objects_.fields(fields_of(node), st, lines);
    if (kind == hardlink) {
        compare_link(node, st, out); // moves the chain on: `dir` is done with
        return;
    }
    objects_.xattrs_at(stored_xattrs(), dir, base, st, lines);
    if (kind == softlink)
        compare_target(node, dir, base, out);
    else if ((kind == character || kind == block) &&
             (node.filetype.dev.major.val != major(st.st_rdev) ||
              node.filetype.dev.minor.val != minor(st.st_rdev)))
        lines.differs("device",
                      std::to_string(node.filetype.dev.major.val) + "," +
                          std::to_string(node.filetype.dev.minor.val),
                      std::to_string(major(st.st_rdev)) + "," + std::to_string(minor(st.st_rdev)));
}

// Give a worker the object of `check`'s file to reach: the directory the
// chain gave, held apart from the chain, which moves on (one descriptor
// for the entries that follow in that directory). False when no descriptor
// can be had: the object is then compared here.
bool comparison::hand_object(const skorva_node &node, int dir, const std::string &base,
                             content_check &check) {
    // Counted for each file, a bound on the directories held.
    if (open_.full())
        stage().flush(); // so that the descriptors it holds get closed
    open_.add();
    object_id met{0, 0, S_IFDIR};
    skorva_beneath_held(chain_.get(), &met.dev, &met.ino);
    if (!last_dir_ || last_dir_->met != met) {
        last_dir_.reset();
        auto held = std::make_shared<held_directory>();
        held->fd.reset(fcntl(dir, F_DUPFD_CLOEXEC, 0));
        if (!held->fd.valid()) {
            open_.closed();
            return false;
        }
        held->met = met;
        last_dir_ = std::move(held);
    }
    check.dir = last_dir_;
    check.reach = true;
    check.entry = fields_of(node);
    if (const skorva_ext *stored = stored_xattrs()) {
        check.stored_xattrs = &check.stored;
        for (size_t i = 0; i < stored->count && !options_.ignore_xattrs; i++)
            if (skorva_ext_add_xattr(&check.stored, stored->attrs[i].name, stored->attrs[i].value,
                                     stored->attrs[i].len) == -1)
                exit_out_of_memory();
    }
    check.base = base;
    return true;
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
// checked against their digest and compared with the disk file (reached
// as `base` of `dir`, by a worker or here), or, for the digest-only check,
// the disk file alone against the stored digest. `dir` -1: none is reached.
void comparison::check_contents(const skorva_node &node, entry_contents *contents, int dir,
                                const std::string &base, outcome &out) {
    const skorva_cksum &sum = node.filetype.file.cksum;
    // Without a digest, the archive's bytes are all there is to compare with.
    const bool archive = contents != nullptr && (!options_.digests_only || sum.tag == skip);
    // The workers start before this file's descriptors are taken.
    digest_stage &workers = stage();
    auto check = std::make_unique<content_check>();
    check->shown = &out.name;
    if (const std::string_view stored = node_name_view(node); stored != out.name)
        check->name = stored;
    check->expected = sum;
    check->size = node.filetype.file.len.val;
    check->archive = archive;
    check->files = &open_;
    check->objects = &objects_;
    // The digest-only check opens the disk file here, to hand it over.
    if (dir >= 0 && !(archive && hand_object(node, dir, base, *check))) {
        Fd disk = objects_.regular_file(fields_of(node), stored_xattrs(), dir, base,
                                        {out.name, out.lines});
        if (disk.valid()) {
            if (open_.full())
                stage().flush(); // so that the files it holds get closed
            open_.add();
            check->disk = disk.release();
        }
    }
    if (!archive && check->disk < 0)
        return;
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
    const std::string_view stored = node_name_view(node);
    const char *why = nullptr;
    std::optional<std::string> name = extracted_name(stored, &why);
    if (!name) {
        settle(true);
        report(stored, why);
        status = exit_data;
        return;
    }
    if (!selection_.selects(*name))
        return;
    // Held from here on, where a worker may refer to its name.
    outcome &out = held_.emplace_back();
    out.name = std::move(*name);
    test_hook(hook_point::comparing, out.name, -1, nullptr, -1);
    std::string base;
    const int dir = reach_parent(out.name, &base, out);
    if (node.filetype.tag != regular) {
        if (dir >= 0)
            compare_object(node, dir, base, out);
    } else {
        // The archive's contents are checked whatever the disk holds: a file
        // missing on disk is one the archive must restore.
        check_contents(node, contents, dir, base, out);
    }
    // Lines are printed in runs: each look at the verdicts takes the lock
    // the workers give them under.
    if (++since_settled_ >= settle_every || held_.size() > max_held) {
        since_settled_ = 0;
        settle(held_.size() > max_held);
    }
}

// The lines of a checked file's contents: damage of the archive's reported
// as verify reports it, a disk file that differs as a line of its own.
void comparison::conclude(outcome &out) {
    content_check &c = *out.check;
    for (std::string &line : c.lines)
        out.lines.push_back(std::move(line));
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
        report_bad_contents(c.name.empty() ? out.name : c.name);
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
    reader.on_out_of_memory(exit_out_of_memory);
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
