// `skorva extract`: the library's extractor (extract.h) does the safe work of
// putting entries beneath DIR; this command picks the entries, prints the
// messages and decides the exit status. SIGINT and SIGTERM end it as soon as
// the extractor's call in progress returns: the entry in progress is dropped
// (its temporary removed), the directories made so far get their owner, mode
// and time, and the command exits 128 + the signal. An out of memory
// removes the temporary and the private directories before it exits.
#include <semaphore.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "command_threads.h"
#include "commands.h"
#include "digest.h"
#include "digest_stage.h"
#include "extract.h"
#include "extract_jobs.h"
#include "extractor.h"
#include "handles.h"
#include "keys.h"
#include "member.h"
#include "owner_names.h"
#include "progress.h"
#include "reader.h"
#include "report.h"
#include "test_hook.h"
#include "threads.h"
#include "xattrs.h"
#include "zstd_stream.h"

namespace {

// The extractor a signal cleans up after, and the signal caught: 0 none yet,
// -1 once no signal is awaited any more.
std::atomic<skorva_extractor *> interrupted_extractor{nullptr};
std::atomic<int> caught_signal{0};
sem_t interrupt_wake;

// What an ending at once (out of memory) must still do.
void remove_temporary() {
    skorva_extractor_remove_temporary(interrupted_extractor.load());
}

// Only wakes the interrupt thread (sem_post is async-signal-safe): the main
// thread may be waiting for input that never comes, and finishing needs
// calls that no handler may make. A second signal, while the thread
// finishes, exits at once with the temporaries removed.
extern "C" void on_signal(int sig) {
    int expected = 0;
    if (caught_signal.compare_exchange_strong(expected, sig)) {
        sem_post(&interrupt_wake);
    } else if (expected > 0) {
        skorva_extractor_remove_temporary(interrupted_extractor.load());
        progress_line::clear_before_exit();
        _exit(128 + expected);
    }
}

// While `ex` works: SIGINT and SIGTERM caught, and a thread that, once one
// is, takes the extractor under `lock` (which the main thread holds around
// each of its calls), stops the workers (files in flight stay unfinished),
// drops the entry in progress, finishes the directories (or, holding,
// discards what is held),
// removes the private directories and exits 128 + the signal. The previous
// handlers come back when this goes out of scope.
class signal_guard {
  public:
    signal_guard(skorva_extractor *ex, std::mutex *lock, extract_jobs *jobs, bool holding) {
        interrupted_extractor.store(ex);
        caught_signal.store(0);
        sem_init(&interrupt_wake, 0, 0);
        thread_ = start_helper(
            [ex, lock, jobs, holding] { finish_when_caught(ex, lock, jobs, holding); });
        set_emergency_cleanup(remove_temporary);
        struct sigaction sa {};
        sa.sa_handler = on_signal;
        sigemptyset(&sa.sa_mask);
        sigaddset(&sa.sa_mask, SIGINT);
        sigaddset(&sa.sa_mask, SIGTERM);
        sigaction(SIGINT, &sa, &old_int_);
        sigaction(SIGTERM, &sa, &old_term_);
    }
    ~signal_guard() {
        sigaction(SIGINT, &old_int_, nullptr);
        sigaction(SIGTERM, &old_term_, nullptr);
        set_emergency_cleanup(nullptr);
        int expected = 0;
        if (caught_signal.compare_exchange_strong(expected, -1))
            sem_post(&interrupt_wake);
        thread_.join(); // when a signal came, the thread exits the process
        interrupted_extractor.store(nullptr);
        sem_destroy(&interrupt_wake);
    }
    signal_guard(const signal_guard &) = delete;
    signal_guard &operator=(const signal_guard &) = delete;

  private:
    static void finish_when_caught(skorva_extractor *ex, std::mutex *lock, extract_jobs *jobs,
                                   bool holding) {
        while (sem_wait(&interrupt_wake) != 0) {
        }
        const int sig = caught_signal.load();
        if (sig <= 0)
            return;
        lock->lock(); // never given back: the process ends here
        if (jobs != nullptr) {
            jobs->stop(); // nothing is written beneath the directories finished next
            skorva_extractor_remove_file_temporaries(ex);
        }
        skorva_extractor_abandon(ex);
        if (holding)
            skorva_extractor_discard(ex); // nothing was proven: nothing is put in place
        else
            skorva_extractor_finish(ex);
        skorva_extractor_remove_temporary(ex);
        progress_line::clear_before_exit(); // before the names, which may share its terminal
        fflush(stdout); // the names -v printed so far (a second signal ends a stuck one)
        _exit(128 + sig);
    }

    std::thread thread_;
    struct sigaction old_int_ {};
    struct sigaction old_term_ {};
};

// `name` without its first `n` components; empty when it has no more.
std::string stripped(const std::string &name, unsigned n) {
    size_t at = 0;
    for (unsigned i = 0; i < n; i++) {
        at = name.find('/', at);
        if (at == std::string::npos)
            return {};
        at++;
    }
    return name.substr(at);
}

class extraction {
  public:
    // `hold`: nothing is put at a final name before commit().
    extraction(const extract_options &options, bool hold)
        : options_(options), hold_(hold), selection_(options.names, options.wildcards) {}

    // The reader whose entries come: their extension data and the names
    // their owners had.
    void read_from(const archive_reader *reader) { reader_ = reader; }

    // Open DIR; false (reported) when it cannot be.
    bool open();
    // One entry's head; `contents` for a regular file, else null.
    void entry(const skorva_node &node, entry_contents *contents);
    // Directory fix-ups; NAMEs that selected nothing.
    void finish();
    // NAMEs that selected nothing, without the fix-ups.
    void finish_selection();
    // Holding: every entry made so far put in place, then finish().
    void commit();
    // Holding: every entry made so far removed; NAMEs that selected nothing.
    void discard();
    bool holding() const { return hold_; }

    skorva_extractor *extractor() const { return ex_.get(); }
    extract_jobs *jobs() const { return jobs_.get(); }
    // Held around every call of the extractor: a signal's cleanup takes it
    // between two of them.
    std::mutex lock;
    // Set when the reading should end (standard output failed).
    bool stop = false;
    progress_line *progress = nullptr; // redrawn around -v lines
    int status = exit_ok;

  private:
    static void sink(const skorva_extract_report *r, void *context);
    int put_file(const skorva_node &head, entry_contents &contents);
    int put_big_file(const skorva_node &head, entry_contents &contents);
    void hand_file(const skorva_node &head, entry_contents &contents, std::string shown);
    // Print through the jobs' order when files are in flight (from this
    // thread; a signal's cleanup on its own thread prints at once).
    void in_order(std::function<void()> action);
    void print_name(const std::string &name);
    void to_stdout(const skorva_node &head, entry_contents &contents, const std::string &name);
    void map_owner(skorva_node &node);
    void note_skipped_xattrs();
    // An entry made: one at its final name makes an ending out of memory
    // status 1; a held one counts only once it is committed.
    void entry_made();

    const extract_options &options_;
    const bool hold_;
    std::atomic<bool> held_any_{false};
    ExtractorPtr ex_;
    member_selection selection_;
    std::unique_ptr<uint8_t[]> chunk_{new uint8_t[chunk_size]};
    static constexpr size_t chunk_size = size_t{1} << 20;
    // Big files are digested on a thread of their own while this one reads
    // and writes them; made when the first is met.
    std::unique_ptr<digest_stage> stage_;
    // With --jobs above 1: files are written on worker threads.
    std::unique_ptr<extract_jobs> jobs_;
    std::thread::id main_thread_ = std::this_thread::get_id();
    const archive_reader *reader_ = nullptr;
    bool same_owner_ = false;
    std::unique_ptr<skorva_owner_names, void (*)(skorva_owner_names *)> names_{
        nullptr, skorva_owner_names_free};
    std::vector<const char *> include_, exclude_;
    skorva_xattr_filter filter_{};
};

void extraction::in_order(std::function<void()> action) {
    if (jobs_ && std::this_thread::get_id() == main_thread_)
        jobs_->defer(std::move(action));
    else
        action();
}

void extraction::sink(const skorva_extract_report *r, void *context) {
    auto *self = static_cast<extraction *>(context);
    if (r->result != 0)
        self->status = exit_data;
    std::string why = report_why(*r);
    // A link that was in DIR before: the option that follows one is named.
    if (!self->options_.keep_directory_symlink && r->why_end == skorva_link_there_before())
        why += " (--keep-directory-symlink follows one already in DIR to a directory)";
    self->in_order([name = std::string(r->name, r->name_len), why = std::move(why)] {
        fflush(stdout);
        report(name, why);
    });
}

bool extraction::open() {
    if (options_.to_stdout)
        return true; // nothing is made on disk
    const std::string dir = options_.directory.empty() ? "." : options_.directory;
    skorva_extract_options o{};
    same_owner_ = geteuid() == 0 && !options_.no_same_owner;
    if (same_owner_)
        o.flags |= skorva_extract_same_owner;
    if (same_owner_ && !options_.attrs.numeric_owner)
        names_.reset(skorva_owner_names_new());
    if (options_.no_special)
        o.flags |= skorva_extract_no_special;
    if (options_.keep_directory_symlink)
        o.flags |= skorva_extract_keep_directory_symlink;
    if (hold_)
        o.flags |= skorva_extract_hold;
    o.existing = options_.existing == extract_options::keep   ? skorva_existing_keep
                 : options_.existing == extract_options::skip ? skorva_existing_skip
                                                              : skorva_existing_replace;
    o.sink = sink;
    o.context = this;
    skorva_extractor *ex = nullptr;
    const int rc = skorva_extractor_open(dir.c_str(), &o, &ex);
    if (rc == -1)
        exit_out_of_memory();
    if (rc != 0) {
        report_errno(options_.directory.empty() ? dir : "-C " + dir, errno);
        return false;
    }
    ex_.reset(ex);
    for (const std::string &p : options_.attrs.include)
        include_.push_back(p.c_str());
    for (const std::string &p : options_.attrs.exclude)
        exclude_.push_back(p.c_str());
    filter_ = {include_.data(), include_.size(), exclude_.data(), exclude_.size()};
    skorva_extractor_set_xattrs(ex, options_.attrs.xattrs, &filter_);
    if (options_.jobs > 1) {
        jobs_ = std::make_unique<extract_jobs>(ex, options_.jobs, &lock, command_signals());
#ifdef SKORVA_TEST_HOOKS
        jobs_->before_write = [](std::string_view name) {
            test_hook(hook_point::writing, std::string(name), -1, nullptr, -1);
        };
#endif
    }
    return true;
}

// A file for the workers: begun here, its contents read into memory (or
// left in a seekable archive for the worker to read), ended in order.
void extraction::hand_file(const skorva_node &head, entry_contents &contents, std::string shown) {
    const uint64_t size = contents.size();
    int fd = -1;
    uint64_t offset = 0;
    const bool in_place =
        extract_jobs::handing_of(contents, &fd, &offset) == extract_jobs::handing::place;
    jobs_->make_room(in_place ? 0 : size);
    skorva_extract_file *file = nullptr;
    std::unique_lock hold(lock);
    const int rc = skorva_extractor_begin_file(ex_.get(), &head, &file);
    hold.unlock();
    auto done = [this, shown = std::move(shown)](int result) {
        if (result == 0)
            entry_made();
        if (result == 0 && options_.verbose)
            print_name(shown);
    };
    if (file == nullptr) { // refused (reported) or skipped: the reader skips the contents
        if (rc == 0)
            in_order([done] { done(0); });
        return;
    }
    const std::string_view name(head.name.name, head.name.len.val);
    if (in_place) {
        jobs_->add_place(file, name, fd, offset, size, std::move(done));
        return;
    }
    std::unique_ptr<uint8_t[]> data(new uint8_t[size > 0 ? size : 1]);
    const size_t n = size > 0 ? contents.read(data.get(), size) : 0;
    if (contents.cut() || n != size) {
        hold.lock();
        skorva_extractor_drop_file(ex_.get(), file);
        status = exit_data;
        return;
    }
    jobs_->add_data(file, name, std::move(data), size, std::move(done));
}

// Contents in chunks into the open entry. An archive cut short drops the
// entry (the reader reports the archive).
int extraction::put_file(const skorva_node &head, entry_contents &contents) {
    if (contents.size() > chunk_size)
        return put_big_file(head, contents);
    std::unique_lock hold(lock);
    const int rc = skorva_extractor_begin(ex_.get(), &head);
    if (rc != 0) {
        skorva_extractor_abandon(ex_.get());
        return rc; // the contents are skipped by the reader
    }
    while (contents.left() > 0) {
        hold.unlock(); // the input may keep this thread waiting
        const size_t n = contents.read(chunk_.get(), chunk_size);
        hold.lock();
        if (contents.cut()) {
            skorva_extractor_abandon(ex_.get());
            status = exit_data;
            return 1;
        }
        if (skorva_extractor_write(ex_.get(), chunk_.get(), n) != 0)
            break; // failed and reported; the rest is skipped
    }
    return skorva_extractor_end(ex_.get());
}

// A big file: each chunk is read into the digest stage's buffer, handed to
// its worker, and written from there by this thread as the worker digests it;
// the entry ends with the worker's verdict.
int extraction::put_big_file(const skorva_node &head, entry_contents &contents) {
    // Made before the file's temporary: a thread that cannot be started ends
    // the command here, through the cleanup that removes the private
    // directories, not by an exception that passes it by.
    if (!stage_) {
        try {
            stage_ = std::make_unique<digest_stage>(1, chunk_size, 4);
        } catch (const std::system_error &) {
            exit_out_of_memory(); // no stack for the thread
        }
    }
    std::unique_lock hold(lock);
    const int rc = skorva_extractor_begin_unchecked(ex_.get(), &head);
    if (rc != 0) {
        skorva_extractor_abandon(ex_.get());
        return rc;
    }
    hold.unlock();
    stage_->begin(head.filetype.file.cksum, contents.size());
    bool writing = true;
    while (contents.left() > 0) {
        const std::span<uint8_t> room =
            stage_->space((size_t)std::min<uint64_t>(contents.left(), chunk_size));
        const size_t n = contents.read(room.data(), room.size());
        stage_->commit(n);
        if (contents.cut()) {
            stage_->end(false);
            stage_->wait();
            hold.lock();
            skorva_extractor_abandon(ex_.get());
            status = exit_data;
            return 1;
        }
        // The worker only reads the buffer, and it is not refilled before the next space().
        hold.lock();
        if (writing && skorva_extractor_write(ex_.get(), room.data(), n) != 0)
            writing = false; // failed and reported; the rest is read for the stage
        hold.unlock();
    }
    stage_->end(true);
    const std::optional<digest_verdict> verdict = stage_->wait();
    hold.lock();
    return skorva_extractor_end_checked(ex_.get(), verdict == digest_verdict::sound ? 0 : 1);
}

// -O: the contents on standard output as they come, their digest checked
// after (as tar does, what was written stays written).
void extraction::to_stdout(const skorva_node &head, entry_contents &contents,
                           const std::string &name) {
    Digest digest;
    if (skorva_digest_start(digest.get(), head.filetype.file.cksum.tag) == -1)
        exit_failure(skorva_digest_failure()); // not contents that differ
    while (contents.left() > 0) {
        const size_t n = contents.read(chunk_.get(), chunk_size);
        if (contents.cut())
            return; // the reader reports the archive
        skorva_digest_update(digest.get(), chunk_.get(), n);
        if (fwrite(chunk_.get(), 1, n, stdout) != n) {
            stop = true; // reported when standard output is finished
            return;
        }
    }
    if (skorva_digest_check(digest.get(), &head.filetype.file.cksum) != skorva_ok) {
        fflush(stdout);
        report_bad_contents(name);
        status = exit_data;
    }
}

void extraction::entry(const skorva_node &node, entry_contents *contents) {
    const char *why = nullptr;
    const std::optional<std::string> name = extracted_name(node_name(node), &why);
    if (!name) {
        // Refused whatever the selection: the extractor says why.
        if (options_.to_stdout) {
            report(node_name(node), why);
            status = exit_data;
        } else {
            const std::lock_guard hold(lock);
            skorva_extractor_put(ex_.get(), &node);
        }
        return;
    }
    const bool chosen = selection_.selects(*name);
    if (chosen && !options_.key.empty() && !archive_reader::signature_covers(node)) {
        in_order([name = *name] {
            fflush(stdout);
            report(name, archive_reader::uncovered_text);
        });
        status = exit_data;
        return; // the reader skips the contents
    }
    if (options_.to_stdout) {
        if (chosen && contents != nullptr) {
            test_hook(hook_point::extracting, *name, -1, nullptr, -1);
            if (options_.verbose)
                fprintf(stderr, "%s\n", printable(*name).c_str());
            to_stdout(node, *contents, *name);
            note_entry_done(); // what was written stays written
        }
        return;
    }
    // The node as the extractor sees it: a shallow copy with the name (and a
    // hard link's target) shortened by --strip-components.
    skorva_node shown = node;
    std::string short_name, short_target;
    if (options_.strip_components > 0) {
        short_name = stripped(*name, options_.strip_components);
        if (short_name.empty())
            return; // nothing is left of the name: not extracted, as tar does
        shown.name.name = short_name.data();
        shown.name.len.val = (uint16_t)short_name.size();
        if (node.filetype.tag == hardlink) {
            const char *target_why = nullptr;
            if (auto target = extracted_name(node_target(node), &target_why)) {
                short_target = stripped(*target, options_.strip_components);
                shown.filetype.target.name = short_target.data();
                shown.filetype.target.len.val = (uint16_t)short_target.size();
            }
        }
    }
    if (!chosen) {
        const std::lock_guard hold(lock);
        skorva_extractor_pass(ex_.get(), &shown);
        return;
    }
    const std::string printed = short_name.empty() ? *name : short_name;
    test_hook(hook_point::extracting, printed, -1, nullptr, -1);
    map_owner(shown);
    if (reader_ != nullptr) {
        const std::lock_guard hold(lock);
        if (skorva_extractor_next_ext(ex_.get(), &reader_->extension(), shown.name.name,
                                      shown.name.len.val) != 0) {
            report(printed, "extracted without its extended attributes: out of memory");
            status = exit_data;
        }
    }
    if (jobs_) {
        // What archive order made before it must be there first.
        std::unique_lock hold(lock);
        const bool waits = skorva_extractor_waits(ex_.get(), &shown) != 0;
        hold.unlock();
        if (waits)
            jobs_->end_all();
        int fd = -1;
        uint64_t offset = 0;
        if (contents != nullptr &&
            extract_jobs::handing_of(*contents, &fd, &offset) != extract_jobs::handing::here) {
            hand_file(shown, *contents, printed);
            return;
        }
        if (contents != nullptr)
            jobs_->end_all(); // too big to hold, and not in a seekable archive
    }
    int rc;
    if (contents != nullptr) {
        rc = put_file(shown, *contents);
    } else {
        const std::lock_guard hold(lock);
        rc = skorva_extractor_put(ex_.get(), &shown);
    }
    if (rc == 0)
        entry_made();
    if (rc == 0 && options_.verbose)
        in_order([this, printed] { print_name(printed); });
}

// As root, an owner or group bound to a name that this machine knows gets
// that name's local id (as tar does); otherwise the stored number stays.
void extraction::map_owner(skorva_node &node) {
    if (!names_ || reader_ == nullptr || reader_->bindings() == nullptr)
        return;
    size_t len = 0;
    uint32_t id;
    if (const char *n = skorva_ext_reader_owner(reader_->bindings(), node.uid.val, &len);
        n != nullptr && skorva_owner_id(names_.get(), n, len, &id))
        node.uid.val = id;
    if (const char *n = skorva_ext_reader_group(reader_->bindings(), node.gid.val, &len);
        n != nullptr && skorva_group_id(names_.get(), n, len, &id))
        node.gid.val = id;
}

// One note for every attribute the running user may not set.
void extraction::note_skipped_xattrs() {
    const size_t n = ex_ ? skorva_extractor_xattrs_skipped(ex_.get()) : 0;
    if (n > 0)
        note(std::to_string(n) +
             (n == 1 ? " extended attribute was" : " extended attributes were") +
             " not restored: the running user may not set them (trusted.*, security.*, or a "
             "capability without its owner)");
}

void extraction::print_name(const std::string &name) {
    const progress_line::guard held =
        progress != nullptr ? progress->before_line_on(stdout) : progress_line::guard{};
    printf("%s\n", printable(name).c_str());
}

void extraction::finish() {
    if (jobs_)
        jobs_->end_all();
    if (ex_) {
        const std::lock_guard hold(lock);
        skorva_extractor_finish(ex_.get());
    }
    note_skipped_xattrs();
    finish_selection();
}

void extraction::entry_made() {
    if (hold_)
        held_any_.store(true, std::memory_order_relaxed);
    else
        note_entry_done();
}

void extraction::commit() {
    if (jobs_)
        jobs_->end_all();
    if (held_any_.load(std::memory_order_relaxed))
        note_entry_done(); // from here on entries reach DIR
    {
        const std::lock_guard hold(lock);
        skorva_extractor_commit(ex_.get());
    }
    finish();
}

void extraction::discard() {
    if (jobs_)
        jobs_->end_all();
    {
        const std::lock_guard hold(lock);
        skorva_extractor_discard(ex_.get());
    }
    finish_selection();
}

void extraction::finish_selection() {
    for (const std::string &name : selection_.unmatched()) {
        report(name, "not found in archive");
        status = exit_data;
    }
}

} // namespace

// The heads that -O acts on, as the first reading proved them: each regular
// file's name, length and digest, as one SHA-256, in archive order. The
// second reading writes a file's contents only when its head is the one at
// the same place in the first.
class proven_heads {
  public:
    using print = std::array<uint8_t, 32>;
    void add(const skorva_node &node) { prints_.push_back(print_of(node)); }
    // Whether `node`, the next regular file of the second reading, is the
    // one proven at its place.
    bool matches_next(const skorva_node &node) {
        return next_ < prints_.size() && prints_[next_++] == print_of(node);
    }

  private:
    print print_of(const skorva_node &node) {
        if (skorva_digest_start(digest_.get(), sha256) != 0)
            exit_failure(skorva_digest_failure());
        const skorva_file &file = node.filetype.file;
        skorva_digest_update(digest_.get(), node.name.name, node.name.len.val);
        skorva_digest_update(digest_.get(), &node.name.len.val, sizeof node.name.len.val);
        skorva_digest_update(digest_.get(), &file.len.val, sizeof file.len.val);
        skorva_digest_update(digest_.get(), &file.cksum.tag, sizeof file.cksum.tag);
        skorva_digest_update(digest_.get(), file.cksum.sum.sha256,
                             skorva_digest_size(file.cksum.tag));
        skorva_cksum out{};
        skorva_digest_finish(digest_.get(), &out);
        print p;
        memcpy(p.data(), out.sum.sha256, p.size());
        return p;
    }

    Digest digest_;
    std::vector<print> prints_;
    size_t next_ = 0;
};

// What the first reading of a file proved of its end, to hold the second to.
struct first_reading {
    seal_state seal = seal_state::unread;
    skorva_seal record{};
};

// Whether the second reading ended as the first did: the same end, and for
// a seal the same record. A file rewritten between or during the readings
// ends otherwise, unless its writer kept every head (then the contents are
// what their proven digests say).
static bool ended_as_first(const archive_reader &reader, const first_reading &first) {
    if (reader.seal() != first.seal)
        return false;
    const skorva_seal &a = reader.seal_record(), &b = first.record;
    return first.seal != seal_state::sound ||
           (memcmp(a.heads.sum.sha256, b.heads.sum.sha256, sizeof a.heads.sum.sha256) == 0 &&
            a.scheme == b.scheme && memcmp(a.public_key, b.public_key, sizeof a.public_key) == 0 &&
            memcmp(a.signature, b.signature, sizeof a.signature) == 0);
}

static constexpr const char *nothing_extracted = "nothing extracted";
static constexpr const char *changed_reason =
    "the archive changed while it was read: its second reading differs from the first, "
    "which the seal proved";

int run_extract(const extract_options &options) {
    zstd_limit_decoders(options.jobs);
    // A file size limit fails the write that meets it, which removes the
    // file as any failed write does, instead of killing the command.
    signal(SIGXFSZ, SIG_IGN);
    signing_key key;
    if (!options.key.empty() && !key.load(options.key, false))
        return exit_usage;
    const skorva_key *must_sign = options.key.empty() ? nullptr : key.get();
    archive_reader reader(report);
    reader.on_out_of_memory(exit_out_of_memory);
    if (const int status = reader.open(options.archive); status != exit_ok)
        return status;
    // A seekable archive has its seal checked before anything is made: one
    // pass over the heads. One damaged or cut short before its end has no
    // seal to prove any entry: nothing is made (the damage is reported).
    first_reading first;
    proven_heads heads; // -O with a key: what each file's contents must belong to
    const bool check_heads = must_sign != nullptr && options.to_stdout;
    if (reader.seekable()) {
        std::function<void(const skorva_node &)> each;
        if (check_heads)
            each = [&](const skorva_node &node) {
                if (node.filetype.tag == regular)
                    heads.add(node);
            };
        first.seal = reader.scan_seal(each);
        first.record = reader.seal_record();
        if (first.seal == seal_state::unread || !reader.accepted(must_sign, false)) {
            report(reader.label(), nothing_extracted);
            return exit_data;
        }
        if (const int status = reader.rewind(); status != exit_ok)
            return status;
        test_hook(hook_point::rewound, reader.label(), -1, nullptr, -1);
    } else if (check_heads) {
        report(reader.label(), std::string("--key with -O needs an archive that can be read "
                                           "twice (a file, not a pipe): ") +
                                   nothing_extracted);
        return exit_usage;
    }
    // With a key, everything waits under its temporary until the bytes read
    // have proven it at the end: from a pipe they are read once, and a file
    // may have been rewritten since its first reading proved it.
    extraction out(options, must_sign != nullptr && !options.to_stdout);
    if (!out.open())
        return exit_usage;
    signal_guard guard(out.extractor(), &out.lock, out.jobs(), out.holding());
    // Not with -O: the contents may go to the terminal of the line.
    std::optional<progress_line> progress;
    if (!options.to_stdout) {
        progress.emplace(reader.size());
        reader.show_progress(progress->reader_hooks());
        out.progress = &*progress;
    }

    bool changed = false; // -O with a key: a head differs from the first reading's
    out.read_from(&reader);
    const auto read = reader.read_all({[&](const skorva_node &node, entry_contents *contents) {
        if (check_heads && contents != nullptr && !heads.matches_next(node)) {
            changed = true;
            reader.stop();
            return;
        }
        out.entry(node, contents);
        if (out.stop)
            reader.stop();
    }});
    if (read.damaged)
        out.status = exit_data;
    const seal_state seal = reader.seal();
    // A file is held to what its first reading proved; a pipe has only one.
    changed = changed || (reader.seekable() && read.reached_end && !ended_as_first(reader, first));
    if (changed) {
        fflush(stdout);
        report(reader.label(), changed_reason);
    }
    if (out.holding()) {
        if (read.reached_end && !changed && reader.accepted(must_sign, true)) {
            out.commit();
        } else {
            out.discard();
            report(reader.label(), nothing_extracted);
            out.status = exit_data;
        }
    } else if (changed || seal == seal_state::differs || seal == seal_state::damaged ||
               seal == seal_state::bad_signature) {
        // Read from a pipe, or changed since the first pass: the entries
        // made come from records no seal proves, and their directories keep
        // the modes they were made with.
        if (!options.to_stdout)
            report(reader.label(), "the entries extracted come from records that differ from "
                                   "the archive's seal; directory modes and times were not set");
        out.status = exit_data;
        if (!changed || read.reached_end) // else what was not read was not looked for
            out.finish_selection();
    } else {
        out.finish();
    }
    if (progress)
        progress->finish();
    if (read.reached_end && seal == seal_state::plain_end && !out.holding() && !changed) {
        fflush(stdout);
        reader.report_seal(); // a note: the records made are not proven
    }
    if (!finish_standard_output())
        out.status = exit_data;
    return out.status;
}
