#include "extract_jobs.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>

#include "io.h"
#include "threads.h"

namespace {

// Contents held in memory by files waiting for a worker or their end: a
// share for each worker, room for two of the largest held (one written while
// the next is read), and no more than the most.
constexpr uint64_t held_per_worker = uint64_t{4} << 20;
constexpr uint64_t most_held = uint64_t{64} << 20;
// A worker reads a file left in the archive in chunks of this size.
constexpr size_t read_chunk = size_t{1} << 20;
// Files in flight for each worker: enough for the workers to spread over
// several directories of a thousand files each.
constexpr size_t files_per_worker = 1024;
// Files handed over before an idle worker is woken, unless one is at least
// wake_size bytes.
constexpr unsigned wake_run = 16;
constexpr uint64_t wake_size = uint64_t{64} << 10;

// Files in flight: a window wide enough to keep every worker busy, within the
// descriptors this process may still open (two a file), less what the
// extractor keeps for itself: up to about a hundred for deep trees, half of
// what is left when that is little.
size_t files_allowed(unsigned workers) {
    const size_t most = std::min<size_t>(skorva_extract_files_max, files_per_worker * workers);
    const size_t free = free_descriptors();
    if (free == SIZE_MAX)
        return most;
    const size_t kept = std::min<size_t>(128, free / 2);
    return std::clamp<size_t>((free - kept) / 2, 1, most);
}

// The group of a file: its directory's name as stored (a hash; two
// directories that share one only share workers).
uint64_t group_of(std::string_view name) {
    const size_t slash = name.rfind('/');
    return std::hash<std::string_view>{}(slash == std::string_view::npos ? std::string_view{}
                                                                         : name.substr(0, slash));
}

} // namespace

size_t free_descriptors() {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY ||
        rl.rlim_cur > (rlim_t)4 * skorva_extract_files_max)
        return SIZE_MAX;
    size_t open_now = 0;
    for (int fd = 0; fd < (int)rl.rlim_cur; fd++)
        if (fcntl(fd, F_GETFD) != -1)
            open_now++;
    return (size_t)rl.rlim_cur - std::min<size_t>(open_now, (size_t)rl.rlim_cur);
}

struct extract_jobs::item {
    skorva_extract_file *file = nullptr; // null: a deferred action
    std::function<void()> action;
    on_end done;
    std::unique_ptr<uint8_t[]> data; // the contents in memory, or
    int fd = -1;                     // where they lie in the archive
    uint64_t offset = 0;
    uint64_t size = 0;
    uint64_t held = 0;     // bytes of `data`, counted against the budget
    uint64_t group = 0;    // its directory's
    bool finished = false; // its worker is done with it (under the mutex)
    std::string name;      // as stored, kept only for before_write
};

uint64_t extract_jobs::held_budget(unsigned workers) {
    return std::min(most_held, std::max(2 * max_held, workers * held_per_worker));
}

extract_jobs::handing extract_jobs::handing_of(const entry_contents &contents, int *fd,
                                               uint64_t *offset) {
    const uint64_t size = contents.size();
    if (size > read_alone && contents.place(fd, offset))
        return handing::place;
    return size <= max_held ? handing::data : handing::here;
}

extract_jobs::extract_jobs(skorva_extractor *ex, unsigned workers, std::mutex *lock,
                           const sigset_t &blocked)
    : ex_(ex), lock_(lock), max_files_(files_allowed(std::max(workers, 1u))) {
    // A worker beyond the files that may be in flight would have none to write.
    workers = (unsigned)std::clamp<size_t>(workers, 1, max_files_);
    held_budget_ = held_budget(workers);
    if (start_threads(threads_, workers, blocked, [this](size_t) { run(); }) == 0)
        throw std::system_error(EAGAIN, std::generic_category(), "no extract worker");
}

extract_jobs::~extract_jobs() {
    end_all();
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    work_cv_.notify_all();
    for (std::thread &t : threads_)
        t.join();
}

void extract_jobs::add(std::unique_ptr<item> it, std::string_view name) {
    item *raw = it.get();
    raw->group = group_of(name);
    if (before_write)
        raw->name = name;
    held_ += raw->held;
    files_++;
    items_.push_back(std::move(it));
    bool wake;
    {
        std::lock_guard lock(mutex_);
        auto [at, made] = groups_.try_emplace(raw->group);
        if (made)
            order_.push_back(raw->group);
        at->second.waiting.push_back(raw);
        // An idle worker is woken for a run of small files, not for each:
        // waking costs about what writing one does. One that waits is woken
        // when the caller comes to wait for it (end_front).
        unwoken_ += raw->size < wake_size ? 1 : wake_run;
        wake = idle_ > 0 && unwoken_ >= wake_run;
        if (wake)
            unwoken_ = 0;
    }
    if (wake)
        work_cv_.notify_one();
}

void extract_jobs::add_data(skorva_extract_file *file, std::string_view name,
                            std::unique_ptr<uint8_t[]> data, uint64_t size, on_end done) {
    auto it = std::make_unique<item>();
    it->file = file;
    it->done = std::move(done);
    it->data = std::move(data);
    it->size = size;
    it->held = size;
    add(std::move(it), name);
}

void extract_jobs::add_place(skorva_extract_file *file, std::string_view name, int fd,
                             uint64_t offset, uint64_t size, on_end done) {
    auto it = std::make_unique<item>();
    it->file = file;
    it->done = std::move(done);
    it->fd = fd;
    it->offset = offset;
    it->size = size;
    add(std::move(it), name);
}

// Under the mutex: the oldest file of the oldest group no worker is in, or
// else of the oldest group with files waiting; null when none waits.
extract_jobs::item *extract_jobs::take() {
    group *chosen = nullptr;
    for (const uint64_t key : order_) {
        group &g = groups_.find(key)->second;
        if (g.waiting.empty())
            continue;
        if (g.busy == 0) {
            chosen = &g;
            break;
        }
        if (chosen == nullptr)
            chosen = &g;
    }
    if (chosen == nullptr)
        return nullptr;
    item *it = chosen->waiting.front();
    chosen->waiting.pop_front();
    chosen->busy++;
    return it;
}

// A worker: files as they come, until the jobs close.
void extract_jobs::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        item *it = take();
        if (it == nullptr) {
            if (closing_)
                return;
            idle_++;
            work_cv_.wait(lock);
            idle_--;
            continue;
        }
        lock.unlock();
        work(*it);
        lock.lock();
        it->finished = true;
        // A group is forgotten once nothing is waiting in it or being made.
        group &g = groups_.find(it->group)->second;
        if (--g.busy == 0 && g.waiting.empty()) {
            groups_.erase(it->group);
            order_.erase(std::find(order_.begin(), order_.end(), it->group));
        }
        if (awaited_ == it)
            done_cv_.notify_one();
    }
}

void extract_jobs::defer(std::function<void()> action) {
    if (!deferring()) {
        action();
        return;
    }
    auto it = std::make_unique<item>();
    it->action = std::move(action);
    items_.push_back(std::move(it));
}

// On a worker: the contents into the file, which is then closed. Contents
// that cannot all be read from the archive leave the file short, which its
// end reports.
void extract_jobs::work(item &it) {
    const std::shared_lock working(quiet_);
    if (stopping_.load())
        return;
    if (before_write)
        before_write(it.name);
    if (it.data) {
        skorva_extract_file_write(it.file, it.data.get(), (size_t)it.size);
        it.data.reset();
    } else {
        thread_local std::unique_ptr<uint8_t[]> buffer;
        if (!buffer)
            buffer.reset(new uint8_t[read_chunk]);
        uint64_t done = 0;
        while (done < it.size && !stopping_.load()) {
            const size_t want = (size_t)std::min<uint64_t>(it.size - done, read_chunk);
            const ssize_t n = retry_eintr(
                [&] { return pread(it.fd, buffer.get(), want, (off_t)(it.offset + done)); });
            if (n <= 0)
                break;
            if (skorva_extract_file_write(it.file, buffer.get(), (size_t)n) != 0)
                break;
            done += (uint64_t)n;
        }
    }
    if (!stopping_.load())
        skorva_extract_file_close(it.file);
}

void extract_jobs::stop() {
    stopping_.store(true);
    quiet_.lock(); // never given back: the process ends
}

void extract_jobs::end_front() {
    std::unique_ptr<item> it = std::move(items_.front());
    items_.pop_front();
    if (it->file == nullptr) {
        it->action();
        return;
    }
    {
        std::unique_lock lock(mutex_);
        if (!it->finished && idle_ > 0) {
            unwoken_ = 0;
            work_cv_.notify_all();
        }
        awaited_ = it.get();
        done_cv_.wait(lock, [&] { return it->finished; });
        awaited_ = nullptr;
    }
    ending_ = true;
    int rc;
    {
        const std::lock_guard hold(*lock_);
        rc = skorva_extractor_end_file(ex_, it->file);
    }
    held_ -= it->held;
    files_--;
    if (it->done)
        it->done(rc);
    ending_ = false;
}

void extract_jobs::end_ready() {
    while (!items_.empty()) {
        item &front = *items_.front();
        if (front.file != nullptr) {
            std::lock_guard lock(mutex_);
            if (!front.finished)
                return;
        }
        end_front();
    }
}

void extract_jobs::make_room(uint64_t held_bytes) {
    end_ready();
    while (!items_.empty() &&
           (files_ >= max_files_ || (files_ > 0 && held_ + held_bytes > held_budget_)))
        end_front();
}

void extract_jobs::end_all() {
    while (!items_.empty())
        end_front();
}
