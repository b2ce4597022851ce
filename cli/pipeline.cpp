// Pipeline. The walker (the caller's thread) decides what each object
// becomes the moment it meets it, in walk order, so that nothing depends on
// thread timing:
//
// - Directories, links, devices, pipes and empty files become nodes at once,
//   from their status; nothing of theirs is opened.
// - A non-empty regular file is opened relative to its directory's
//   descriptor, without following a link and without blocking, and kept only
//   when the descriptor shows the regular file that was walked (device and
//   inode); otherwise it was replaced and is reported and left out. A worker
//   reads it whole, or, above stream_threshold, streams it to the writer in
//   chunks.
// - Hard links: the first name of an object with several links, in walk
//   order, carries it; every later name becomes a hard-link node at once
//   (one hash-map lookup). The writer stores such a node only when the
//   first name was stored before it, so a link always names an earlier
//   entry.
//
// Streaming a big file. To a seekable archive: one pass; the writer writes
// the head with a placeholder checksum, the worker reads and digests chunks
// that the writer writes as they come, and the writer then seeks back and
// writes the checksum. To a pipe: two passes; the worker digests the file
// first, the writer writes the head with that digest, and the chunks are read
// and digested again as they are written. Either way exactly the head's
// length is written, cut or padded with zeros, so the archive stays sound
// when the file changes while it is read; that is reported, and on a pipe a
// second digest that differs means the entry fails verification.
#include "pipeline.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>

#include "digest.h"
#include "member.h"
#include "report.h"
#include "test_hook.h"

namespace {

constexpr int contents_flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
constexpr size_t chunk_size = size_t{1} << 20;
constexpr size_t chunks_in_flight = 4; // per streamed file, between its worker and the writer

bool has_other_names(const struct stat &st) {
    const bool linkable =
        S_ISREG(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISFIFO(st.st_mode);
    return linkable && st.st_nlink > 1;
}

bool same_file(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && S_ISREG(b.st_mode);
}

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
        const ssize_t n = pread(fd, buf + got, want - got, (off_t)(offset + got));
        if (n < 0 && errno == EINTR)
            continue;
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

// Files held open between the walk and their reading: 256, or fewer when
// the descriptors the process may have leave no room for them beside the
// walk's own and the threads'.
size_t open_files_limit() {
    constexpr size_t most = 256, least = 8;
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return most;
    const size_t spare = walk_open_levels + 32; // the walk's directories, the archive, stdio
    const size_t room = limit.rlim_cur > spare ? (limit.rlim_cur - spare) / 2 : 0;
    return std::clamp(room, least, most);
}

} // namespace

// The chunks of one streamed file between its worker and the writer, and
// what the worker learned on the way.
struct stream_state {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::unique_ptr<uint8_t[]>> buffers;
    std::vector<size_t> free;                     // buffers the worker may fill
    std::deque<std::pair<size_t, size_t>> filled; // (buffer, length) for the writer
    bool finished = false;                        // the worker has published its last chunk
    bool aborted = false;                         // the writer wants no more

    skorva_cksum head{};  // to a pipe: the first pass's digest, which the head carries
    skorva_cksum final{}; // to a seekable archive: the digest of what was written
    bool changed = false; // the length differed from the status
    bool differs = false; // to a pipe: the second pass's digest differed from the first
    int error = 0;        // a read that failed; the rest was zeros

    stream_state() {
        for (size_t i = 0; i < chunks_in_flight; i++) {
            buffers.emplace_back(new uint8_t[chunk_size]);
            free.push_back(i);
        }
    }

    // Worker: a buffer to fill, or -1 when the writer wants no more.
    long acquire() {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return !free.empty() || aborted; });
        if (aborted)
            return -1;
        const size_t i = free.back();
        free.pop_back();
        return (long)i;
    }
    void publish(size_t i, size_t len) {
        {
            std::lock_guard lock(mutex);
            filled.emplace_back(i, len);
        }
        cv.notify_all();
    }
    void end() {
        {
            std::lock_guard lock(mutex);
            finished = true;
        }
        cv.notify_all();
    }
    // Writer: the next chunk, or false after the last.
    bool next(size_t &i, size_t &len) {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return !filled.empty() || finished; });
        if (filled.empty())
            return false;
        std::tie(i, len) = filled.front();
        filled.pop_front();
        return true;
    }
    void release(size_t i) {
        {
            std::lock_guard lock(mutex);
            free.push_back(i);
        }
        cv.notify_all();
    }
    void abort() {
        {
            std::lock_guard lock(mutex);
            aborted = true;
        }
        cv.notify_all();
    }
};

job::job() = default;
job::~job() = default;

pipeline::pipeline(const create_options &options, const archive_output &output)
    : options_(options), output_(output), verbose_out_(options.archive == "-" ? stderr : stdout),
      scheduler_(
          scheduler_limits{.workers = options.jobs, .held_limit = open_files_limit()},
          [this](job &j, scheduler<job>::ticket &t) { work(j, t); }, [this](job &j) { write(j); }) {
}

pipeline::~pipeline() {
    scheduler_.finish();
}

bool pipeline::add(const walk_item &item) {
    if (scheduler_.cancelled())
        return false;
    std::unique_ptr<job> j = make_job(item);
    const bool needs_work = j->how == plan::read || j->how == plan::stream;
    uint64_t cost = 0;
    if (j->how == plan::read)
        cost = (uint64_t)j->st.st_size;
    else if (j->how == plan::stream)
        cost = (chunks_in_flight + 1) * chunk_size;
    // What a job holds until it is written besides its contents: itself and
    // its name, which in a deep tree is most of it.
    const uint64_t footprint = sizeof(job) + j->name.capacity();
    scheduler_.add(std::move(j), cost, needs_work, needs_work, footprint);
    return !scheduler_.cancelled();
}

std::unique_ptr<job> pipeline::make_job(const walk_item &item) {
    auto j = std::make_unique<job>();
    j->name = item.name;
    j->st = item.st;
    const auto fail = [&](std::string why) {
        j->how = plan::failed;
        j->failure = std::move(why);
        return std::move(j);
    };
    if (item.changed)
        return fail(item.listing_failed ? "cannot read directory: changed during archiving; "
                                          "the rest of it is left out"
                                        : "cannot archive: changed during archiving");
    if (item.error != 0) {
        if (item.listing_failed && item.error == ENAMETOOLONG)
            return fail("its contents are left out: their names would be longer than 65535 bytes");
        if (item.listing_failed && item.error == ENOMEM)
            return fail("its contents are left out: out of memory for a walk this deep");
        if (item.listing_failed)
            return fail(std::string("cannot read directory: ") + strerror(item.error));
        if (item.error == ELOOP)
            return fail("cannot archive: symbolic links on its way are not followed");
        return fail(std::string("cannot archive: ") + strerror(item.error));
    }
    if (j->name.size() > max_name_length)
        return fail("cannot archive: name longer than 65535 bytes");
    if (S_ISSOCK(j->st.st_mode)) {
        j->how = plan::note;
        j->failure = "socket ignored";
        return j;
    }
    if (S_ISREG(j->st.st_mode) && key_of(j->st) == output_.self) {
        j->how = plan::note;
        j->failure = "the archive itself is not stored";
        const size_t entry = j->name.rfind('/') + 1; // 0 when there is no '/'
        if (!output_.temporary.empty() &&
            j->name.compare(entry, j->name.npos, output_.temporary) == 0)
            j->name.replace(entry, j->name.npos, output_.entry);
        return j;
    }
    if (S_ISREG(j->st.st_mode) && key_of(j->st) == output_.replaced) {
        j->how = plan::skip;
        return j;
    }
    const bool linked = has_other_names(j->st);
    if (linked) {
        if (const auto first = first_names_.find(key_of(j->st)); first != first_names_.end()) {
            j->how = plan::link;
            j->node.reset(skorva_create_hardlink_node(nullptr, first->second.c_str(), &j->st));
            if (!j->node)
                return fail("cannot archive: out of memory");
            return j;
        }
    }
    if (S_ISREG(j->st.st_mode)) {
        plan_regular(*j, item);
    } else {
        j->node.reset(skorva_create_node_stat(&j->st));
        if (!j->node)
            return fail("cannot archive: out of memory");
        if (S_ISLNK(j->st.st_mode)) {
            char target[4096];
            const ssize_t n = readlinkat(item.dirfd, item.entry, target, sizeof target);
            if (n < 0)
                return fail(errno == EINVAL ? "cannot archive: changed during archiving"
                                            : std::string("cannot archive: ") + strerror(errno));
            if (!set_filename(j->node->filetype.target, std::string(target, (size_t)n)))
                return fail("cannot archive: out of memory");
        }
    }
    if (linked && j->how != plan::failed) {
        first_names_.emplace(key_of(j->st), j->name);
        j->first_name = true;
    }
    return j;
}

// A regular file: empty ones are made from their status; others are opened
// now and checked to be the file that was walked.
void pipeline::plan_regular(job &j, const walk_item &item) {
    if (j.st.st_size > 0) {
        j.fd.reset(openat(item.dirfd, item.entry, contents_flags));
        struct stat now;
        if (!j.fd.valid()) {
            j.how = plan::failed;
            j.failure = errno == ENOENT ? "cannot archive: removed before it was read"
                        : errno == ELOOP || errno == ENXIO || errno == ENOTDIR
                            ? "cannot archive: changed during archiving"
                            : std::string("cannot archive: ") + strerror(errno);
            return;
        }
        if (fstat(j.fd.get(), &now) != 0 || !same_file(j.st, now)) {
            j.fd.reset();
            j.how = plan::failed;
            j.failure = "cannot archive: changed during archiving";
            return;
        }
        j.st = now;
        test_hook(hook_point::opened, j.name, item.dirfd, item.entry, j.fd.get());
    }
    if (j.st.st_size == 0) {
        // Nothing to read, so nothing of it is opened (or it is closed again).
        j.fd.reset();
        j.node.reset(skorva_create_node_stat(&j.st));
        if (!j.node) {
            j.how = plan::failed;
            j.failure = "cannot archive: out of memory";
            return;
        }
        skorva_init_cksum(&j.node->filetype.file, options_.digest);
        j.how = plan::node;
        return;
    }
    if ((uint64_t)j.st.st_size > stream_threshold) {
        j.how = plan::stream;
        j.stream = std::make_unique<stream_state>();
    } else {
        j.how = plan::read;
    }
}

void pipeline::work(job &j, scheduler<job>::ticket &ticket) {
    if (j.how == plan::stream) {
        stream_in(j, ticket);
        return;
    }
    skorva_node *node = nullptr;
    const int rc = skorva_create_node_fd(j.fd.get(), &j.st, options_.digest, &node);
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

// A worker's part of a streamed file.
void pipeline::stream_in(job &j, scheduler<job>::ticket &ticket) {
    stream_state &s = *j.stream;
    const uint64_t len = (uint64_t)j.st.st_size;
    const int fd = j.fd.get();
    skorva_digest &digest = worker_digest();
    const auto note = [&](const fill_result &r) {
        s.changed = s.changed || (r.short_read && r.error == 0);
        if (r.error != 0 && s.error == 0)
            s.error = r.error;
    };
    // A digest that cannot be started leaves the entry out before the writer
    // sees it: a head written for it would promise a checksum it never gets.
    const auto started = [&] {
        if (skorva_digest_start(&digest, options_.digest) == 0)
            return true;
        j.fd.reset();
        j.how = plan::failed;
        j.failure = "cannot archive: out of memory";
        return false;
    };
    if (!started())
        return;
    if (!output_.seekable) {
        // First pass: only the digest, for the head.
        std::unique_ptr<uint8_t[]> buf(new uint8_t[chunk_size]);
        for (uint64_t at = 0; at < len; at += chunk_size) {
            const size_t want = (size_t)std::min<uint64_t>(chunk_size, len - at);
            note(fill(fd, buf.get(), want, at));
            skorva_digest_update(&digest, buf.get(), want);
        }
        s.changed = s.changed || has_byte_at(fd, len);
        skorva_digest_finish(&digest, &s.head);
        test_hook(hook_point::between_passes, j.name, -1, nullptr, fd);
        if (!started())
            return;
    }
    ticket.ready();
    for (uint64_t at = 0; at < len; at += chunk_size) {
        const long i = s.acquire();
        if (i < 0)
            break; // the writer gave up
        const size_t want = (size_t)std::min<uint64_t>(chunk_size, len - at);
        uint8_t *buf = s.buffers[(size_t)i].get();
        note(fill(fd, buf, want, at));
        skorva_digest_update(&digest, buf, want);
        s.publish((size_t)i, want);
    }
    s.changed = s.changed || has_byte_at(fd, len);
    if (output_.seekable)
        skorva_digest_finish(&digest, &s.final);
    else
        s.differs = skorva_digest_check(&digest, &s.head) != 0;
    j.fd.reset();
    s.end();
}

void pipeline::write(job &j) {
    if (write_failed_) {
        if (j.stream)
            j.stream->abort();
        return;
    }
    switch (j.how) {
    case plan::failed:
        report_job(j, true);
        return;
    case plan::note:
        report_job(j, false);
        return;
    case plan::skip:
        return;
    case plan::link:
        if (stored_firsts_.count(key_of(j.st)) == 0) {
            j.failure = std::string("cannot archive: a hard link to '") +
                        printable(std::string(j.node->filetype.target.name,
                                              j.node->filetype.target.len.val)) +
                        "', which could not be stored";
            report_job(j, true);
            return;
        }
        store(j);
        return;
    case plan::stream:
        store_stream(j);
        return;
    case plan::node:
    case plan::read:
        if (!j.node) {
            report_job(j, true);
            return;
        }
        store(j);
        if (!j.failure.empty())
            report_job(j, true); // stored, but not as it was when walked
        return;
    }
}

void pipeline::report_job(const job &j, bool counts) {
    progress_.clear();
    report(j.name, j.failure.empty() ? std::string("cannot archive") : j.failure);
    if (counts)
        status_ = exit_data;
}

void pipeline::write_failed() {
    progress_.clear();
    report_errno(output_.label, "write failed", errno);
    status_ = exit_data;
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

void pipeline::store(job &j) {
    override_fields(*j.node);
    if (!set_filename(j.node->name, j.name)) {
        j.failure = "cannot archive: out of memory";
        report_job(j, true);
        return;
    }
    clearerr(output_.out);
    if (skorva_store_node(output_.out, j.node.get()) != 0) {
        write_failed();
        return;
    }
    stored(j, j.node->filetype.tag == regular ? j.node->filetype.file.len.val : 0);
}

// What follows an entry written whole: a later hard link may name it, the
// progress line counts it, -v prints it.
void pipeline::stored(const job &j, uint64_t bytes) {
    if (j.first_name)
        stored_firsts_.insert(key_of(j.st));
    progress_.add(bytes);
    if (options_.verbose) {
        progress_.before_line_on(verbose_out_);
        fprintf(verbose_out_, "%s\n", printable(j.name).c_str());
    }
}

// The writer's part of a streamed file.
void pipeline::store_stream(job &j) {
    stream_state &s = *j.stream;
    FILE *out = output_.out;
    j.node.reset(skorva_create_node_stat(&j.st));
    if (!j.node || !set_filename(j.node->name, j.name)) {
        s.abort();
        j.failure = "cannot archive: out of memory";
        report_job(j, true);
        return;
    }
    override_fields(*j.node);
    skorva_file &file = j.node->filetype.file;
    const size_t digest_bytes = skorva_digest_size(options_.digest);
    if (output_.seekable) {
        file.cksum = skorva_cksum{};
        file.cksum.tag = options_.digest; // its digest comes when the contents are written
    } else {
        file.cksum = s.head;
    }
    clearerr(out);
    if (skorva_store_node_head(out, j.node.get()) != 0) {
        s.abort();
        write_failed();
        return;
    }
    const off_t cksum_at = output_.seekable ? ftello(out) - (off_t)(1 + digest_bytes) : -1;
    size_t i, n;
    while (s.next(i, n)) {
        const int rc = skorva_store_chunk(out, nullptr, s.buffers[i].get(), n);
        s.release(i);
        if (rc != 0) {
            s.abort();
            write_failed();
            return;
        }
    }
    if (output_.seekable && digest_bytes > 0) {
        if (cksum_at < 0 || fseeko(out, cksum_at, SEEK_SET) != 0 ||
            skorva_store_cksum(out, &s.final) != 0 || fseeko(out, 0, SEEK_END) != 0) {
            write_failed();
            return;
        }
    }
    stored(j, file.len.val);
    if (s.error != 0) {
        j.failure =
            std::string("read error: ") + strerror(s.error) + "; the rest of it is stored as zeros";
        report_job(j, true);
    } else if (s.differs) {
        j.failure = "file changed as it was read; its entry fails verification";
        report_job(j, true);
    } else if (s.changed) {
        j.failure = "file changed as it was read";
        report_job(j, true);
    }
}

int pipeline::finish() {
    scheduler_.finish();
    progress_.finish();
    if (!write_failed_) {
        if (skorva_store_end(output_.out) != 0)
            write_failed();
    }
    return status_;
}
