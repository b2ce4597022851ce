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
#include <cassert>
#include <cerrno>
#include <thread>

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
    assert(current_ == nullptr);
}

void stat_ahead::lend(std::function<void()> wake) {
    wake_ = std::move(wake);
}

void stat_ahead::post(stat_run *run) {
    {
        std::lock_guard lock(mutex_);
        current_ = run;
        unclaimed_.store(true, std::memory_order_relaxed);
    }
    wake_();
}

void stat_ahead::retire(stat_run *run) {
    std::unique_lock lock(mutex_);
    if (current_ == run) {
        current_ = nullptr;
        unclaimed_.store(false, std::memory_order_relaxed);
    }
    left_cv_.wait(lock, [&] { return run->inside_ == 0; });
}

bool stat_ahead::waiting() const {
    return unclaimed_.load(std::memory_order_relaxed);
}

void stat_ahead::help() {
    stat_run *run;
    {
        std::lock_guard lock(mutex_);
        run = current_;
        if (run == nullptr)
            return;
        run->inside_++;
    }
    while (run->claim(helper_chunk)) {
    }
    std::lock_guard lock(mutex_);
    if (--run->inside_ == 0)
        left_cv_.notify_all();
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
    if (end == count_) // the run is still current: its walker waits for this claim
        pool_.unclaimed_.store(false, std::memory_order_relaxed);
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
