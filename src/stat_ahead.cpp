// Claims go from the front: `next_` only grows, helpers take a few entries
// at a time and the walker one, so every entry is taken exactly once. The
// walker has taken every entry before the one it waits for, so that one is
// either claimed (it waits for its result) or the front (it takes it). A run
// is entered by a helper only under the pool's lock while it is the current
// run, and destroyed only after the walker took it back under that lock and
// every helper inside it left.
#include "stat_ahead.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>

#include "threads.h"

namespace {

constexpr size_t helper_chunk = 8; // entries a helper claims at once
constexpr int spins_before_yield = 64;

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

} // namespace

stat_ahead::~stat_ahead() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    work_cv_.notify_all();
    for (std::thread &t : threads_)
        t.join();
}

void stat_ahead::post(stat_run *run) {
    {
        std::lock_guard lock(mutex_);
        if (!started_) {
            started_ = true;
            // The walker takes what no helper does.
            start_helpers(threads_, wanted_, [this](size_t) { help(); });
        }
        current_ = run;
    }
    work_cv_.notify_all();
}

void stat_ahead::retire(stat_run *run) {
    std::unique_lock lock(mutex_);
    if (current_ == run)
        current_ = nullptr;
    left_cv_.wait(lock, [&] { return run->inside_ == 0; });
}

void stat_ahead::help() {
    std::unique_lock lock(mutex_);
    for (;;) {
        work_cv_.wait(lock, [&] {
            return stopping_ ||
                   (current_ != nullptr &&
                    current_->next_.load(std::memory_order_relaxed) < current_->count_);
        });
        if (stopping_)
            return;
        stat_run *run = current_;
        run->inside_++;
        lock.unlock();
        while (run->claim(helper_chunk)) {
        }
        lock.lock();
        if (--run->inside_ == 0)
            left_cv_.notify_all();
    }
}

stat_run::stat_run(stat_ahead &pool, int dirfd, const std::string *names, size_t count)
    : pool_(pool), dirfd_(dirfd), names_(names), count_(count), results_(new stat_result[count]) {
    pool_.post(this);
}

stat_run::~stat_run() {
    // No new claim succeeds from here on; claims made are finished by the
    // helpers that made them before they leave.
    next_.store(count_);
    pool_.retire(this);
}

void stat_run::take_status(size_t i) {
    stat_result &r = results_[i];
    if (fstatat(dirfd_, names_[i].c_str(), &r.st, AT_SYMLINK_NOFOLLOW) != 0)
        r.error = errno;
    r.done.store(true, std::memory_order_release);
}

bool stat_run::claim(size_t chunk) {
    const size_t first = next_.fetch_add(chunk, std::memory_order_relaxed);
    if (first >= count_)
        return false;
    const size_t end = std::min(count_, first + chunk);
    for (size_t i = first; i < end; i++)
        take_status(i);
    return true;
}

const stat_result &stat_run::take(size_t i) {
    stat_result &r = results_[i];
    for (int spins = 0; !r.done.load(std::memory_order_acquire);) {
        // The front is this entry (or one a helper just took past it):
        // taking one entry is quicker than waiting for a helper to wake.
        if (next_.load(std::memory_order_relaxed) <= i) {
            claim(1);
            continue;
        }
        if (++spins < spins_before_yield)
            cpu_relax();
        else
            std::this_thread::yield();
    }
    return r;
}
