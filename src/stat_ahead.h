// The status of a directory's entries, taken ahead of the walk by helper
// threads (lent by create's workers). In a tree of many small files the walk is mostly one fstatat
// per entry, one after another on one thread; here the walker posts a run of entries it is about to
// visit, helpers take their status from the front of the run, and the walker takes the results in
// order, taking itself any it reaches before a helper has. Only the moment a status is taken
// depends on the helpers: each result is what fstatat(AT_SYMLINK_NOFOLLOW) of that name in that
// directory gave, and the walk decides everything from it as before.
#ifndef SKORVA_STAT_AHEAD_H
#define SKORVA_STAT_AHEAD_H

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

// One entry's status, or the errno that fstatat gave for it.
struct stat_result {
    struct stat st {};
    int error = 0;
    std::atomic<bool> done{false};
};

class stat_run;

// The statuses of every walk of one run of create, and the threads that
// help take them. It starts no thread of its own: threads of a pool are lent
// to it (lend()), and take statuses while they have nothing else to do.
class stat_ahead {
  public:
    stat_ahead() = default;
    ~stat_ahead();
    stat_ahead(const stat_ahead &) = delete;
    stat_ahead &operator=(const stat_ahead &) = delete;

    // Threads are lent: `wake` (called on the walker, with no lock of this
    // pool's held) wakes them when a run is posted, and each then calls
    // help() while waiting() is true. An empty `wake` takes them back; none
    // may be in help() then.
    void lend(std::function<void()> wake);
    // Whether runs are worth posting: threads were lent.
    bool enabled() const { return static_cast<bool>(wake_); }

    // Whether a posted run has statuses no one has claimed (any thread).
    bool waiting() const;
    // Take statuses of the posted run until none is left unclaimed (a lent
    // thread).
    void help();

  private:
    friend class stat_run;
    void post(stat_run *run);
    void retire(stat_run *run);

    std::function<void()> wake_;
    std::mutex mutex_;
    std::condition_variable left_cv_;
    stat_run *current_ = nullptr; // the run helpers may enter; under the lock
    // The current run has entries no one claimed: set when it is posted,
    // unset by the claim that takes its last entries, or when it ends.
    std::atomic<bool> unclaimed_{false};
};

// One posted run: `count` entries of the open directory `dirfd`, named by
// `names`, which outlive the run. take(i) for i = 0, 1, ... in turn; the
// run ends (and no helper touches it any longer) when it is destroyed.
class stat_run {
  public:
    stat_run(stat_ahead &pool, int dirfd, const std::string *names, size_t count);
    ~stat_run();
    stat_run(const stat_run &) = delete;
    stat_run &operator=(const stat_run &) = delete;

    // The status of names[i]; i strictly increasing from 0, below count.
    const stat_result &take(size_t i);

  private:
    friend class stat_ahead;
    void take_status(size_t i);
    // Claim and take the next `chunk` statuses; false when none were left.
    bool claim(size_t chunk);

    stat_ahead &pool_;
    const int dirfd_;
    const std::string *const names_;
    const size_t count_;
    std::unique_ptr<stat_result[]> results_;
    std::atomic<size_t> next_{0}; // the first entry nobody has claimed
    size_t inside_ = 0;           // helpers working on the run; under the pool's lock
};

#endif
