#include "extract_jobs.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

// Contents held in memory by files waiting for a worker or their end.
constexpr uint64_t held_budget = uint64_t{64} << 20;
// A worker reads a file left in the archive in chunks of this size.
constexpr size_t read_chunk = size_t{1} << 20;

// Files in flight: a window wide enough to keep every worker busy, within the
// descriptors this process may open (two a file, and room for the rest).
size_t files_allowed(unsigned workers) {
    size_t most = std::min<size_t>(skorva_extract_files_max, 256 + 16 * (size_t)workers);
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
        const size_t room = rl.rlim_cur > 128 ? (size_t)(rl.rlim_cur - 128) / 2 : 8;
        most = std::min(most, room);
    }
    return std::max<size_t>(most, 8);
}

} // namespace

struct extract_jobs::item {
    skorva_extract_file *file = nullptr; // null: a deferred action
    std::function<void()> action;
    on_end done;
    std::unique_ptr<uint8_t[]> data; // the contents in memory, or
    int fd = -1;                     // where they lie in the archive
    uint64_t offset = 0;
    uint64_t size = 0;
    uint64_t held = 0;     // bytes of `data`, counted against the budget
    bool finished = false; // its worker is done with it (under the mutex)
};

extract_jobs::extract_jobs(skorva_extractor *ex, unsigned workers, std::mutex *lock)
    : ex_(ex), lock_(lock), max_files_(files_allowed(workers)) {
    scheduler_limits limits;
    limits.workers = std::max(workers, 1u);
    limits.budget = held_budget + (uint64_t)limits.workers * read_chunk;
    limits.window = max_files_ + 1;
    limits.held_limit = max_files_ + 1;
    scheduler_ = std::make_unique<scheduler<job>>(
        limits, [this](job &j, scheduler<job>::ticket &) { work(j); },
        [this](job &j) { written(j); });
    scheduler_->start();
}

extract_jobs::~extract_jobs() {
    end_all();
    scheduler_->finish();
}

void extract_jobs::add(std::unique_ptr<item> it) {
    item *raw = it.get();
    const uint64_t cost = raw->data ? raw->held : std::min<uint64_t>(raw->size, read_chunk);
    held_ += raw->held;
    files_++;
    items_.push_back(std::move(it));
    scheduler_->add(std::make_unique<job>(job{raw}), cost, true, true);
}

void extract_jobs::add_data(skorva_extract_file *file, std::unique_ptr<uint8_t[]> data,
                            uint64_t size, on_end done) {
    auto it = std::make_unique<item>();
    it->file = file;
    it->done = std::move(done);
    it->data = std::move(data);
    it->size = size;
    it->held = size;
    add(std::move(it));
}

void extract_jobs::add_place(skorva_extract_file *file, int fd, uint64_t offset, uint64_t size,
                             on_end done) {
    auto it = std::make_unique<item>();
    it->file = file;
    it->done = std::move(done);
    it->fd = fd;
    it->offset = offset;
    it->size = size;
    add(std::move(it));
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
void extract_jobs::work(job &j) {
    item &it = *j.it;
    const std::shared_lock working(quiet_);
    if (stopping_.load())
        return;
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
            const ssize_t n = pread(it.fd, buffer.get(), want, (off_t)(it.offset + done));
            if (n < 0 && errno == EINTR)
                continue;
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

// On the scheduler's writer, in order: the file may be ended.
void extract_jobs::written(job &j) {
    {
        std::lock_guard lock(mutex_);
        j.it->finished = true;
    }
    done_cv_.notify_one();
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
        if (!it->finished) {
            lock.unlock();
            scheduler_->flush();
            lock.lock();
            done_cv_.wait(lock, [&] { return it->finished; });
        }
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
           (files_ >= max_files_ || (files_ > 0 && held_ + held_bytes > held_budget)))
        end_front();
}

void extract_jobs::end_all() {
    while (!items_.empty())
        end_front();
}
