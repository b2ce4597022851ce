// Pipeline. The walker (the caller's thread) plans each object as it meets
// it (plan.h); workers read and digest the files that need it; the writer
// stores every job in walk order. A hard-link node is stored only when its
// first name was stored before it, so a link always names an earlier entry.
//
// Contents written in place. Into a seekable archive, the writer leaves room
// after a head for the contents of any file but a small one, and writes them
// there from the buffer they were read into, without copying them into the
// stream's buffer. A streamed file's room is written by its own worker as it
// reads it, while the writer goes on with the entries after it: the writer
// need not wait for one worker's digest, and every entry after a big file
// does not wait for it either.
//
// Streaming a big file. To a seekable archive: one pass; the writer writes
// the head with a placeholder checksum and goes on, and the worker reads,
// digests and writes the chunks in the file's room, then its checksum over
// the placeholder. To a pipe: two passes; the worker digests the file first,
// the writer writes the head with that digest, and the chunks are read and
// digested again as they are written. Either way exactly the head's length
// is written, cut or padded with zeros, so the archive stays sound when the
// file changes while it is read; that is reported, and on a pipe a second
// digest that differs means the entry fails verification. The second
// pass's digest is checked segment by segment against states the first pass
// kept (chunk_checks.h), by the workers free while the file is sent, so that
// it keeps up with the pipe; and the first pass may be done by a worker free
// before the file's turn (first_reading), so that the writer does not wait
// for it there. A file
// whose size or times after reading differ from those it was opened with
// changed as it was read, whole or streamed.
#include "pipeline.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "chunk_checks.h"
#include "chunk_queue.h"
#include "create.h"
#include "digest.h"
#include "handles.h"
#include "io.h"
#include "member.h"
#include "printable.h"

namespace {

constexpr size_t chunk_size = size_t{1} << 20;
// Contents in flight for each worker, read and not yet written: enough for
// a worker to read a run of small files while the writer stores the run
// before it.
constexpr uint64_t budget_per_worker = uint64_t{8} << 20;
constexpr uint64_t most_budget = uint64_t{96} << 20;
static_assert(2 * stream_threshold_unseekable <= most_budget,
              "two files held whole fit in the largest job budget");
// Per streamed file, between its worker and the writer. To a pipe, each
// chunk is also checked on whatever worker is free while it is sent, so more
// are on their way: one being written, one read, and the others checked.
constexpr size_t chunks_in_flight = 4;
constexpr size_t chunks_in_flight_to_pipe = 8;
// Into a seekable archive, contents from this size on are written from
// where they were read to, not copied into the stream's buffer first.
constexpr uint64_t place_from = uint64_t{64} << 10;

// Hand a malloc'd copy of `text` to a name record.
bool set_filename(skorva_filename &record, const std::string &text) {
    char *copy = static_cast<char *>(malloc(text.size() + 1));
    if (copy == nullptr)
        return false;
    memcpy(copy, text.c_str(), text.size() + 1);
    skorva_filename_init(copy, &record);
    return true;
}

// A digest for each worker thread, kept between files.
skorva_digest &worker_digest() {
    thread_local Digest mine;
    return *mine.get();
}

// What became of reading a stretch of a file: the bytes that did not arrive
// are zeros.
struct fill_result {
    bool short_read = false;
    int error = 0;
};

// Read `want` bytes at `offset` into `buf`; what does not arrive is zeros.
fill_result fill(int fd, uint8_t *buf, size_t want, uint64_t offset) {
    fill_result r;
    size_t got = 0;
    while (got < want) {
        const ssize_t n =
            retry_eintr([&] { return pread(fd, buf + got, want - got, (off_t)(offset + got)); });
        if (n <= 0) {
            r.short_read = true;
            r.error = n < 0 ? errno : 0;
            break;
        }
        got += (size_t)n;
    }
    memset(buf + got, 0, want - got);
    return r;
}

// Whether the file holds a byte at `offset` (it grew past its measured end).
bool has_byte_at(int fd, uint64_t offset) {
    uint8_t b;
    return pread(fd, &b, 1, (off_t)offset) > 0;
}

// The name messages give a job: the PATH as typed for a PATH's own object.
const std::string &shown(const job &j) {
    return j.shown.empty() ? j.name : j.shown;
}

// Whether the open file's status now differs from `before` as a file's does
// whose contents changed.
bool changed_since(int fd, const struct stat &before) {
    struct stat after;
    return fstat(fd, &after) != 0 || skorva_contents_changed(&before, &after) != 0;
}

// The descriptors open now: the entries of /proc/self/fd but the one that
// reads it. Without procfs, a guess that leaves room.
size_t descriptors_open() {
    const DirPtr dir(opendir("/proc/self/fd"));
    if (!dir)
        return 16;
    size_t n = 0;
    while (const dirent *e = readdir(dir.get()))
        if (e->d_name[0] != '.')
            n++;
    return n > 0 ? n - 1 : 0;
}

} // namespace

// What the worker of a file streamed into a seekable archive learned, which
// the writer reports once the slot is filled (the writer may be done with
// the job by then).
struct stream_outcome {
    cksum_slot slot;      // filled last
    bool changed = false; // the length or the status differed from the one opened
    int error = 0;        // a read that failed; the rest was zeros
};

// Who reads a file sent to a pipe the first time: the worker that takes its
// job, or one free before that, which the walker asked (so that its digest is
// known when the writer comes to it). Whoever claims it first; the other
// waits for it to end.
class first_reading {
  public:
    // True when the caller is to read it now: nobody did or does.
    bool claim() {
        std::lock_guard lock(mutex_);
        if (stage_ != stage::waiting)
            return false;
        stage_ = stage::reading;
        return true;
    }
    // The claimer is done.
    void finish() {
        std::lock_guard lock(mutex_);
        stage_ = stage::done;
        cv_.notify_all(); // with the lock: once let go, the job may end
    }
    // Until nobody reads it; then nobody will.
    void retire() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return stage_ != stage::reading; });
        stage_ = stage::done;
    }

  private:
    enum class stage : uint8_t { waiting, reading, done };
    std::mutex mutex_;
    std::condition_variable cv_;
    stage stage_ = stage::waiting;
};

// One streamed file: its chunks on their way to the writer (to a pipe), or
// the place the writer gave it (to a seekable archive), and what the worker
// learned on the way.
struct stream_state {
    explicit stream_state(bool seekable)
        : chunks(seekable ? chunks_in_flight : chunks_in_flight_to_pipe, chunk_size) {}
    // A first reading another thread may be doing ends before the job.
    ~stream_state() {
        first->retire();
        if (ahead != nullptr)
            (*ahead)--;
    }
    chunk_queue chunks;
    // To a pipe: the first reading, by the job's worker or ahead of it.
    std::shared_ptr<first_reading> first = std::make_shared<first_reading>();
    std::atomic<unsigned> *ahead = nullptr; // counts it while it may be read ahead
    bool first_failed = false;              // no memory for its digest
    skorva_cksum head{}; // to a pipe: the first pass's digest, which the head carries
    // To a pipe: the second pass's checks against the first's.
    std::shared_ptr<chunk_checks> checks;
    bool changed = false; // the length or the status differed from the one opened
    bool differs = false; // to a pipe: the second pass's digest differed from the first
    int error = 0;        // a read that failed; the rest was zeros
    // What reading a stretch tells: a file that ended early changed.
    void note(const fill_result &r) {
        changed = changed || (r.short_read && r.error == 0);
        if (r.error != 0 && error == 0)
            error = r.error;
    }

    // To a seekable archive. The writer gives the place (or gives up on the
    // file) once; the worker waits for it.
    std::shared_ptr<stream_outcome> outcome = std::make_shared<stream_outcome>();
    void give_place(off_t contents, off_t cksum) {
        std::lock_guard lock(mutex);
        contents_at = contents;
        cksum_at = cksum;
        placed = true;
        cv.notify_one(); // with the lock: once it is let go, the worker may end the job
    }
    void give_up() { give_place(-1, -1); }
    // False when the writer gave up on the file.
    bool wait_place(off_t &contents, off_t &cksum) {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return placed; });
        contents = contents_at;
        cksum = cksum_at;
        return contents >= 0;
    }

  private:
    std::mutex mutex;
    std::condition_variable cv;
    bool placed = false;
    off_t contents_at = -1, cksum_at = -1;
};

job::job() = default;
job::~job() {
    skorva_ext_deinit(&ext);
}

uint64_t contents_budget(unsigned workers, bool seekable) {
    const uint64_t held_whole = seekable ? stream_threshold : stream_threshold_unseekable;
    return std::min(most_budget, std::max(2 * held_whole, workers * budget_per_worker));
}

descriptor_budget share_descriptors() {
    // Opened and closed again within one call beside all the others: the
    // digest library's configuration, a name lookup.
    constexpr size_t passing = 4;
    constexpr size_t most_files = 256;
    descriptor_budget budget;
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return budget;
    const size_t fixed = descriptors_open() + walk_extra_descriptors + passing;
    const size_t room = limit.rlim_cur > fixed ? (size_t)limit.rlim_cur - fixed : 0;
    // A quarter for the walk's directories: only deep trees need many, and
    // they are opened again through ".." when closed.
    budget.walk_levels = std::clamp<size_t>(room / 4, 1, walk_open_levels);
    budget.files = std::clamp<size_t>(room - std::min(room, budget.walk_levels), 1, most_files);
    return budget;
}

// The workers: --jobs, but no more than the files that may be open at once.
static unsigned workers_for(const tree_options &options, const descriptor_budget &budget) {
    return std::max(1u, (unsigned)std::min<size_t>(options.jobs, budget.files));
}

pipeline::pipeline(const tree_options &options, const archive_output &output,
                   const descriptor_budget &budget, archive_writer &writer,
                   skorva_ext_binder &binder, tree_log &log)
    : options_(options), output_(output), planner_(options.digest, output),
      scheduler_(
          [&] {
              const unsigned workers = workers_for(options, budget);
              return scheduler_limits{.workers = workers,
                                      .budget = contents_budget(workers, output.seekable),
                                      .held_limit = budget.files};
          }(),
          [this](job &j, scheduler<job>::ticket &t) { work(j, t); }, [this](job &j) { write(j); }),
      read_ahead_limit_(workers_for(options, budget)), writer_(writer), log_(log), binder_(binder) {
    planner_.look_in(options.hook);
    if (options.xattrs) {
        for (const std::string &p : options.xattr_include)
            xattr_include_.push_back(p.c_str());
        for (const std::string &p : options.xattr_exclude)
            xattr_exclude_.push_back(p.c_str());
        xattr_filter_ = {xattr_include_.data(), xattr_include_.size(), xattr_exclude_.data(),
                         xattr_exclude_.size()};
        planner_.read_xattrs(&xattr_filter_, options.dereference);
    }
}

pipeline::~pipeline() {
    scheduler_.finish();
    if (ahead_ != nullptr)
        ahead_->lend(nullptr);
}

void pipeline::help_walk(stat_ahead &ahead) {
    ahead_ = &ahead;
    scheduler_.lend([&ahead] { return ahead.waiting(); }, [&ahead] { ahead.help(); });
    ahead.lend([this] { scheduler_.wake_idle(); });
}

void pipeline::start() {
    scheduler_.start();
}

bool pipeline::add(const walk_item &item) {
    if (scheduler_.cancelled())
        return false;
    std::unique_ptr<job> j = planner_.make_job(item);
    const bool needs_work = j->needs_work();
    uint64_t cost = 0;
    if (j->how == plan::read) {
        cost = (uint64_t)j->st.st_size;
    } else if (j->how == plan::stream) {
        j->stream = std::make_unique<stream_state>(output_.seekable);
        cost = (j->stream->chunks.count() + 1) * chunk_size;
    }
    job *read_ahead = j->how == plan::stream && !output_.seekable && read_ahead_ < read_ahead_limit_
                          ? j.get()
                          : nullptr;
    if (read_ahead != nullptr) {
        read_ahead_++;
        j->stream->ahead = &read_ahead_;
    }
    // What a job holds until it is written besides its contents: itself and
    // its name, which in a deep tree is most of it.
    const uint64_t footprint = sizeof(job) + j->name.capacity();
    scheduler_.add(std::move(j), cost, needs_work, needs_work, footprint);
    if (read_ahead != nullptr) {
        // The job lives at least until its first reading is claimed by
        // someone (its own worker, its end); a claim that fails touches only
        // the claim.
        std::shared_ptr<first_reading> first = read_ahead->stream->first;
        scheduler_.post([this, first, read_ahead] {
            if (first->claim()) {
                read_first(*read_ahead);
                first->finish();
            }
        });
    }
    return !scheduler_.cancelled();
}

void pipeline::work(job &j, scheduler<job>::ticket &ticket) {
    if (j.xattrs_dir) { // nothing but its attributes to read
        planner::load_object_xattrs(j);
        return;
    }
    assert(j.fd.valid());
    planner::load_file_xattrs(j);
    if (j.how == plan::stream) {
        stream_in(j, ticket);
        return;
    }
    skorva_node *node = nullptr;
    // The plan's status is the descriptor's own: the object is not checked again.
    const int rc = skorva_read_planned_file(j.fd.get(), &j.st, options_.digest, &node);
    const int err = errno;
    j.fd.reset();
    j.node.reset(node);
    if (rc == 1)
        j.failure = "file changed as it was read";
    else if (rc == 2)
        j.failure = std::string("cannot archive: ") + strerror(err);
    else if (rc != 0)
        j.failure = "cannot archive: out of memory";
}

// A worker's part of a streamed file. A digest that cannot be started (no
// memory) leaves the entry out before the writer sees it: a head written for
// it would promise a checksum it never gets.
void pipeline::stream_in(job &j, scheduler<job>::ticket &ticket) {
    stream_state &s = *j.stream;
    bool failed;
    if (output_.seekable) {
        skorva_digest &digest = worker_digest();
        failed = skorva_digest_start(&digest, options_.digest) != 0;
        if (!failed)
            stream_in_place(j, ticket, digest);
    } else {
        if (s.first->claim()) {
            read_first(j);
            s.first->finish();
        } else {
            s.first->retire(); // read ahead: done, or soon
        }
        failed = s.first_failed;
        if (!failed) {
            ticket.ready();
            send_twice_read(j);
        }
    }
    if (failed) {
        j.fd.reset();
        j.how = plan::failed;
        j.failure = "cannot archive: out of memory";
    }
}

// The first reading of a file sent to a pipe, on any worker: only the
// digest, for the head, and the states the second reading is checked
// against; first_failed when there was no memory for them.
void pipeline::read_first(job &j) {
    stream_state &s = *j.stream;
    const uint64_t len = (uint64_t)j.st.st_size;
    const int fd = j.fd.get();
    skorva_digest &digest = worker_digest();
    s.first_failed = true;
    if (skorva_digest_start(&digest, options_.digest) != 0)
        return;
    s.checks = std::make_shared<chunk_checks>(len, chunk_size);
    chunk_checks &checks = *s.checks;
    std::unique_ptr<uint8_t[]> buf(new uint8_t[chunk_size]);
    for (uint64_t at = 0; at < len; at += chunk_size) {
        if (!checks.mark(digest, at))
            return;
        const size_t want = (size_t)std::min<uint64_t>(chunk_size, len - at);
        s.note(fill(fd, buf.get(), want, at));
        skorva_digest_update(&digest, buf.get(), want);
    }
    if (options_.hook != nullptr)
        options_.hook(tree_point::between_passes, j.name, -1, nullptr, fd);
    s.changed = s.changed || has_byte_at(fd, len);
    checks.finish_first(digest, &s.head);
    s.first_failed = false;
}

// The second pass of a file sent to a pipe: each chunk read again goes to the
// writer and to the checks, which the workers that are free take on (this
// one too, while no buffer is free for the next chunk).
void pipeline::send_twice_read(job &j) {
    stream_state &s = *j.stream;
    const uint64_t len = (uint64_t)j.st.st_size;
    const int fd = j.fd.get();
    const std::shared_ptr<chunk_checks> checks = s.checks;
    bool whole = true;
    for (uint64_t at = 0; at < len; at += chunk_size) {
        long i = s.chunks.try_acquire();
        while (i == chunk_queue::none_free && checks->check_one())
            i = s.chunks.try_acquire();
        if (i == chunk_queue::none_free)
            i = s.chunks.acquire();
        if (i < 0) {
            whole = false; // the writer gave up
            break;
        }
        const size_t want = (size_t)std::min<uint64_t>(chunk_size, len - at);
        s.note(fill(fd, s.chunks.data((size_t)i), want, at));
        s.chunks.publish((size_t)i, want, 1);
        checks->add(s.chunks, (size_t)i, at, want);
        if (checks->ask_helper())
            scheduler_.post([checks] { checks->help(); });
    }
    s.changed = s.changed || has_byte_at(fd, len) || changed_since(fd, j.st);
    if (whole) {
        s.differs = !checks->settle();
    } else {
        checks->drop();
    }
    j.fd.reset();
    s.chunks.end();
}

// A worker's part of a file streamed into a seekable archive: once the writer
// gave it its place, every chunk read, digested and written there, then the
// checksum over the placeholder. The writer goes on meanwhile.
void pipeline::stream_in_place(job &j, scheduler<job>::ticket &ticket, skorva_digest &digest) {
    stream_state &s = *j.stream;
    stream_outcome &o = *s.outcome;
    const uint64_t len = (uint64_t)j.st.st_size;
    const int fd = j.fd.get();
    ticket.let_go();
    off_t contents_at, cksum_at;
    skorva_cksum final{};
    if (s.wait_place(contents_at, cksum_at)) {
        uint8_t *buf = s.chunks.data(0);
        bool written = true;
        for (uint64_t at = 0; at < len && written && !gave_up(); at += chunk_size) {
            const size_t want = (size_t)std::min<uint64_t>(chunk_size, len - at);
            const fill_result r = fill(fd, buf, want, at);
            o.changed = o.changed || (r.short_read && r.error == 0);
            if (r.error != 0 && o.error == 0)
                o.error = r.error;
            skorva_digest_update(&digest, buf, want);
            written = write_all_at(output_.fd, buf, want, (uint64_t)contents_at + at);
            if (written)
                log_.streamed(want); // the line moves while a big file streams
            if (options_.hook != nullptr)
                options_.hook(tree_point::streamed_chunk, j.name, -1, nullptr, -1);
        }
        o.changed = o.changed || has_byte_at(fd, len) || changed_since(fd, j.st);
        skorva_digest_finish(&digest, &final);
        if (written && cksum_at >= 0)
            written = write_cksum_at(output_.fd, cksum_at, final);
        if (!written)
            place_failed(errno);
    }
    j.fd.reset();
    o.slot.fill(final); // the writer may wait for it, whatever became of the file
}

// Whether the archive failed, so that a worker streaming a file need not go on.
bool pipeline::gave_up() const {
    return place_error_ != 0 || scheduler_.cancelled();
}

void pipeline::place_failed(int err) {
    int none = 0;
    place_error_.compare_exchange_strong(none, err != 0 ? err : EIO);
}

void pipeline::write(job &j) {
    if (place_error_ != 0 && !write_failed_) {
        errno = place_error_;
        write_failed();
    }
    if (write_failed_) {
        if (j.stream) {
            j.stream->chunks.abort();
            j.stream->give_up();
        }
        return;
    }
    writer_.settle();
    report_streamed(false);
    switch (j.how) {
    case plan::failed:
        log_.problem(shown(j), j.failure, true);
        return;
    case plan::note:
        log_.left_out(shown(j), j.failure);
        return;
    case plan::itself:
        log_.problem(shown(j), j.failure, false);
        return;
    case plan::skip:
        return;
    case plan::link:
        if (stored_firsts_.count(identity_of(j.st)) == 0) {
            log_.problem(shown(j),
                         std::string("cannot archive: a hard link to '") +
                             printable(std::string(j.node->filetype.target.name,
                                                   j.node->filetype.target.len.val)) +
                             "', which could not be stored",
                         true);
            return;
        }
        store(j);
        return;
    case plan::stream:
        store_stream(j);
        if (!j.xattr_failure.empty())
            log_.problem(shown(j), j.xattr_failure, true);
        return;
    case plan::node:
    case plan::read:
        if (!j.node) {
            log_.problem(shown(j), j.failure, true);
            return;
        }
        store(j);
        if (!j.failure.empty())
            log_.problem(shown(j), j.failure, true); // stored, but not as it was when walked
        if (!j.xattr_failure.empty())
            log_.problem(shown(j), j.xattr_failure, true);
        return;
    }
}

void pipeline::write_failed() {
    log_.write_failed(output_.label);
    write_failed_ = true;
    scheduler_.cancel();
}

// The fields that --owner, --group and --mtime set for every entry.
void pipeline::override_fields(skorva_node &node) const {
    if (options_.owner)
        node.uid.val = *options_.owner;
    if (options_.group)
        node.gid.val = *options_.group;
    if (options_.mtime)
        node.mtime.val = *options_.mtime;
}

// The extension nodes before the entry of `j`: its time's nanoseconds, its
// attributes, and the names of its ids not bound before. False when the
// archive refused them (write_failed() was called).
bool pipeline::put_extension(job &j) {
    j.ext.nsec = options_.mtime ? 0 : (uint32_t)j.st.st_mtim.tv_nsec;
    const int rc = skorva_ext_binder_encode(
        &binder_, &j.ext, j.node.get(),
        [](void *context, const uint8_t *record, size_t len) {
            skorva_node ext_node;
            skorva_ext_node(record, len, &ext_node);
            return static_cast<archive_writer *>(context)->put_node(ext_node) ? 0 : 1;
        },
        &writer_);
    if (rc == 1) {
        write_failed();
        return false;
    }
    if (rc != 0)
        log_.problem(shown(j), "stored without its extended attributes: out of memory", true);
    return true;
}

void pipeline::store(job &j) {
    override_fields(*j.node);
    if (!set_filename(j.node->name, j.name)) {
        log_.problem(shown(j), "cannot archive: out of memory", true);
        return;
    }
    if (!put_extension(j))
        return;
    const bool regular_file = j.node->filetype.tag == regular;
    const uint64_t len = regular_file ? j.node->filetype.file.len.val : 0;
    if (regular_file && len >= place_from && output_.seekable) {
        off_t at;
        if (!writer_.put_head(*j.node) || !writer_.skip_contents(len, &at)) {
            write_failed();
            return;
        }
        if (!write_all_at(output_.fd, j.node->filetype.file.data, (size_t)len, (uint64_t)at)) {
            write_failed();
            return;
        }
    } else if (!writer_.put_node(*j.node)) {
        write_failed();
        return;
    }
    stored(j, len);
}

// What follows an entry written whole: a later hard link may name it, the
// progress line counts it, -v prints it.
void pipeline::stored(const job &j, uint64_t bytes) {
    if (j.first_name)
        stored_firsts_.insert(identity_of(j.st));
    log_.stored(j.name, bytes);
}

// The writer's part of a streamed file.
void pipeline::store_stream(job &j) {
    stream_state &s = *j.stream;
    j.node.reset(skorva_create_node_stat(&j.st));
    if (!j.node || !set_filename(j.node->name, j.name)) {
        s.chunks.abort();
        s.give_up();
        log_.problem(shown(j), "cannot archive: out of memory", true);
        return;
    }
    override_fields(*j.node);
    if (!put_extension(j)) {
        s.chunks.abort();
        s.give_up();
        return;
    }
    skorva_file &file = j.node->filetype.file;
    if (output_.seekable) {
        store_in_place(j);
        return;
    }
    file.cksum = s.head;
    if (!writer_.put_head(*j.node)) {
        s.chunks.abort();
        write_failed();
        return;
    }
    size_t i, n;
    while (s.chunks.next(i, n)) {
        const bool ok = writer_.put_contents(s.chunks.data(i), n);
        s.chunks.release(i);
        if (!ok) {
            s.chunks.abort();
            write_failed();
            return;
        }
        log_.streamed(n); // the line moves while a big file streams
        if (options_.hook != nullptr)
            options_.hook(tree_point::streamed_chunk, j.name, -1, nullptr, -1);
    }
    stored(j, 0); // its bytes were counted chunk by chunk
    report_stream(shown(j), s.error, s.differs, s.changed);
}

// What went wrong while a streamed file was read.
void pipeline::report_stream(const std::string &name, int error, bool differs, bool changed) {
    if (error != 0)
        log_.problem(name,
                     std::string("read error: ") + strerror(error) +
                         "; the rest of it is stored as zeros",
                     true);
    else if (differs)
        log_.problem(name, "file changed as it was read; its entry fails verification", true);
    else if (changed)
        log_.problem(name, "file changed as it was read", true);
}

// A streamed file into a seekable archive: the head with a placeholder, its
// room, and the place given to the worker, which writes the rest.
void pipeline::store_in_place(job &j) {
    stream_state &s = *j.stream;
    skorva_file &file = j.node->filetype.file;
    file.cksum = skorva_cksum{};
    file.cksum.tag = options_.digest; // its digest comes when the contents are written
    const std::shared_ptr<stream_outcome> outcome = s.outcome;
    off_t cksum_at, contents_at;
    if (!writer_.put_head_later(*j.node, std::shared_ptr<const cksum_slot>(outcome, &outcome->slot),
                                &cksum_at) ||
        !writer_.skip_contents(file.len.val, &contents_at)) {
        s.give_up();
        write_failed();
        return;
    }
    streaming_.push_back(streaming{outcome, shown(j)});
    s.give_place(contents_at, cksum_at);
    stored(j, 0); // its worker counts its bytes chunk by chunk
}

// Report the streamed files whose workers are done, in order; with `wait`,
// all of them.
void pipeline::report_streamed(bool wait) {
    while (!streaming_.empty()) {
        const streaming &f = streaming_.front();
        if (wait)
            f.outcome->slot.wait();
        else if (!f.outcome->slot.filled())
            return;
        report_stream(f.shown, f.outcome->error, false, f.outcome->changed);
        streaming_.pop_front();
    }
}

void pipeline::drain() {
    scheduler_.drain();
    // The writer waits for jobs now: its part is the caller's until the next add().
    if (place_error_ != 0 && !write_failed_) {
        errno = place_error_;
        write_failed();
    }
    report_streamed(true);
}

void pipeline::finish() {
    scheduler_.finish();
    if (place_error_ != 0 && !write_failed_) {
        errno = place_error_;
        write_failed();
    }
    report_streamed(true);
}
