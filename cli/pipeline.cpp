// Pipeline. The walking thread (the caller) stats each object and appends a
// job to `order`; jobs that need reading go to `todo` as well. Workers take
// jobs from `todo` strictly in walk order, each after reserving the bytes of
// its file from a shared budget, and call skorva_create_node. The writer waits
// for the oldest job of `order`, writes it, frees it and returns its bytes to
// the budget. A job larger than the whole budget is taken only when nothing
// else is reserved, so the contents held at once stay below
// max(budget, largest file), and the oldest job can always proceed.
//
// Hard links. Which name of an object is stored in full must not depend on
// thread timing. The walker decides in walk order: the first name of an
// object with several links is read by a worker like any file; every later
// name becomes a `link` job that the writer resolves when it reaches it, by
// which time the first name has been created and written. Its node is made
// with the same shared registry (so it comes back as a hard link without
// reading anything) and its target is set to the member name stored first.
// If that first name could not be stored, the later name is stored in full
// instead, so a link always names an earlier entry.
#include "pipeline.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "member.h"
#include "report.h"

namespace {

constexpr uint64_t memory_budget = uint64_t{192} << 20;
// Jobs walked ahead of the writer at most; bounds the memory of names.
constexpr size_t walk_window = 16384;
// Jobs the walker hands over at once, unless a thread waits for work.
constexpr size_t batch_size = 64;
// A file this large takes long enough to read that the writer should not wait
// for it to learn of the jobs finished before.
constexpr uint64_t long_job = uint64_t{1} << 20;

// Objects whose further names the registry turns into hard links.
bool has_other_names(const struct stat &st) {
    const bool linkable =
        S_ISREG(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISFIFO(st.st_mode);
    return linkable && st.st_nlink > 1;
}

std::unique_ptr<char[]> copy_string(const std::string &s) {
    std::unique_ptr<char[]> out(new char[s.size() + 1]);
    memcpy(out.get(), s.c_str(), s.size() + 1);
    return out;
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

// Why node creation gave nothing for `path`; the library does not say.
std::string diagnose(const char *path) {
    struct stat st;
    if (lstat(path, &st) != 0)
        return errno == ENOENT ? "vanished before it was read" : strerror(errno);
    if (S_ISSOCK(st.st_mode))
        return "a socket cannot be archived";
    if (S_ISREG(st.st_mode)) {
        Fd fd(open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd.valid())
            return strerror(errno);
        return "could not be read whole";
    }
    if (S_ISLNK(st.st_mode))
        return "cannot read the link's target";
    return "cannot be archived";
}

} // namespace

bool pipeline::fits(const job &j) const {
    return reserved_ == 0 || reserved_ + j.reserved <= memory_budget;
}

void pipeline::start() {
    for (unsigned i = 0; i < options_.jobs; i++)
        workers_.emplace_back(&pipeline::work, this);
    writer_ = std::thread(&pipeline::write, this);
}

void pipeline::join() {
    for (std::thread &t : workers_)
        if (t.joinable())
            t.join();
    if (writer_.joinable())
        writer_.join();
}

std::unique_ptr<job> pipeline::make_job(const walk_item &item) {
    auto j = std::make_unique<job>();
    j->owned_path = copy_string(item.path);
    j->path = j->owned_path.get();
    j->name = item.name;
    j->st = item.st;
    if (item.error != 0) {
        j->how = plan::failed;
        j->failure = item.listing_failed
                         ? std::string("cannot read directory: ") + strerror(item.error)
                         : std::string("cannot archive: ") + strerror(item.error);
    } else if (j->name.size() > max_name_length) {
        j->how = plan::failed;
        j->failure = "cannot archive: name longer than 65535 bytes";
    } else if (S_ISSOCK(j->st.st_mode)) {
        j->how = plan::failed;
        j->failure = "cannot archive: a socket cannot be archived";
    } else if (has_other_names(j->st) && !seen_.insert(key_of(j->st)).second) {
        j->how = plan::link;
    }
    return j;
}

bool pipeline::add(const walk_item &item) {
    if (cancelled_)
        return false;
    std::unique_ptr<job> j = make_job(item);
    if (archive_ && j->how == plan::read && S_ISREG(j->st.st_mode) && key_of(j->st) == *archive_) {
        j->how = plan::note;
        j->failure = "the archive itself is not stored";
    }
    const bool queued = j->how == plan::read;
    j->done = !queued;
    // Only a job that a worker reads takes bytes from the budget.
    j->reserved = queued && S_ISREG(j->st.st_mode) ? (uint64_t)j->st.st_size : 0;
    pending_.push_back(std::move(j));
    // Jobs go to the threads in batches, which spares a lock and a wake-up
    // per object; a thread that waits for work gets what there is at once.
    if (pending_.size() >= batch_size || idle_workers_ > 0 || writer_starved_)
        hand_over();
    return !cancelled_;
}

void pipeline::hand_over() {
    if (pending_.empty())
        return;
    std::unique_lock lock(mutex_);
    space_cv_.wait(lock, [&] { return order_.size() < walk_window || cancelled_; });
    bool queued = false;
    for (std::unique_ptr<job> &j : pending_) {
        if (!j->done) {
            todo_.push_back(j.get());
            queued = true;
        }
        order_.push_back(std::move(j));
    }
    pending_.clear();
    lock.unlock();
    if (queued)
        work_cv_.notify_all();
    done_cv_.notify_one();
}

int pipeline::finish() {
    hand_over();
    {
        std::lock_guard lock(mutex_);
        walk_done_ = true;
    }
    work_cv_.notify_all();
    done_cv_.notify_all();
    join();
    return status_;
}

// The writer waits for the oldest job. It is woken for a run of finished jobs
// rather than for each: at once when a worker is about to wait or to take a
// long job, or memory fills, and otherwise every batch_size jobs.
void pipeline::announce_finished(bool now) {
    if (unannounced_ == 0)
        return;
    if (now || unannounced_ >= batch_size || reserved_ >= memory_budget / 2) {
        unannounced_ = 0;
        done_cv_.notify_one();
    }
}

void pipeline::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        const auto ready = [&] {
            return (!todo_.empty() && (fits(*todo_.front()) || cancelled_)) ||
                   (walk_done_ && todo_.empty());
        };
        if (!ready()) {
            announce_finished(true);
            idle_workers_++;
            work_cv_.wait(lock, ready);
            idle_workers_--;
        }
        if (todo_.empty()) {
            announce_finished(true);
            return;
        }
        job *j = todo_.front();
        todo_.pop_front();
        reserved_ += j->reserved;
        announce_finished(j->reserved >= long_job);
        if (!todo_.empty() && fits(*todo_.front()))
            work_cv_.notify_one();
        lock.unlock();

        if (!cancelled_) {
            NodePtr node = registry_.create(*j, options_.digest);
            // Another name of this object was registered first (the tree
            // changed under the walk): store this one in full all the same,
            // so that no link names a later entry.
            if (node && node->filetype.tag == hardlink)
                node = registry::create_alone(j->path, options_.digest);
            if (!node)
                j->failure = std::string("cannot archive: ") + diagnose(j->path);
            j->node = std::move(node);
        }

        lock.lock();
        j->done = true;
        unannounced_++;
        announce_finished(false);
    }
}

void pipeline::write() {
    std::vector<std::unique_ptr<job>> batch;
    std::unique_lock lock(mutex_);
    for (;;) {
        writer_starved_ = order_.empty();
        done_cv_.wait(lock, [&] {
            return (!order_.empty() && order_.front()->done) || (walk_done_ && order_.empty());
        });
        writer_starved_ = false;
        if (order_.empty())
            break;
        // Every finished job at the front goes at once.
        while (!order_.empty() && order_.front()->done) {
            batch.push_back(std::move(order_.front()));
            order_.pop_front();
        }
        space_cv_.notify_one();
        lock.unlock();

        for (std::unique_ptr<job> &j : batch) {
            if (!cancelled_)
                store(*j);
            const uint64_t reserved = j->reserved;
            j.reset(); // the contents go before their bytes return to the budget
            if (reserved != 0) {
                std::lock_guard relock(mutex_);
                reserved_ -= reserved;
                work_cv_.notify_all(); // room in the budget
            }
        }
        batch.clear();
        lock.lock();
    }
    lock.unlock();
    progress_.finish();
    if (cancelled_)
        return;
    skorva_node end{};
    end.filetype.tag = skorva_filetype::reserved;
    // It has no permission bits to lose: its word stays 0x00e0, as every
    // earlier writer made it, so that earlier readers still find the end.
    end.mode.val = skorva_mode_partial;
    if (skorva_store_node(out_, &end) != 0)
        write_failed();
}

void pipeline::fail(const job &j, bool counts) {
    progress_.clear();
    report(j.path, j.failure.empty() ? std::string("cannot archive") : j.failure);
    if (counts)
        status_ = exit_data;
}

void pipeline::write_failed() {
    progress_.clear();
    report_errno(label_, "write failed", errno);
    status_ = exit_data;
    {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
    }
    space_cv_.notify_all();
    work_cv_.notify_all();
}

NodePtr pipeline::resolve_link(job &j) {
    const auto first = stored_.find(key_of(j.st));
    NodePtr node = first == stored_.end() ? registry::create_alone(j.path, options_.digest)
                                          : registry_.create(j, options_.digest);
    if (!node) {
        j.failure = std::string("cannot archive: ") + diagnose(j.path);
        return node;
    }
    if (node->filetype.tag == hardlink && first != stored_.end()) {
        skorva_filename_deinit(&node->filetype.target);
        node->filetype.target = {};
        if (!set_filename(node->filetype.target, first->second)) {
            j.failure = "cannot archive: out of memory";
            node.reset();
        }
    }
    return node;
}

void pipeline::store(job &j) {
    if (j.how == plan::failed || j.how == plan::note) {
        fail(j, j.how == plan::failed);
        return;
    }
    if (j.how == plan::link)
        j.node = resolve_link(j);
    if (!j.node) {
        fail(j, true);
        return;
    }
    if (!set_filename(j.node->name, j.name)) {
        j.failure = "cannot archive: out of memory";
        fail(j, true);
        return;
    }
    if (has_other_names(j.st) && j.node->filetype.tag != hardlink)
        stored_.emplace(key_of(j.st), j.name);
    clearerr(out_);
    if (skorva_store_node(out_, j.node.get()) != 0) {
        write_failed();
        return;
    }
    progress_.add(j.node->filetype.tag == regular ? j.node->filetype.file.len.val : 0);
    if (options_.verbose) {
        if (verbose_out_ == stderr)
            progress_.clear();
        fprintf(verbose_out_, "%s\n", printable(j.name).c_str());
    }
}
