// The status of a directory's entries, taken ahead of the walk by helper
// threads. In a tree of many small files the walk is mostly one fstatat per
// entry, one after another on one thread; here the walker posts a run of
// entries it is about to visit, helpers take their status from the front of
// the run, and the walker takes the results in order, taking itself any it
// reaches before a helper has. Only the moment a status is taken depends on
// the helpers: each result is what fstatat(AT_SYMLINK_NOFOLLOW) of that name
// in that directory gave, and the walk decides everything from it as before.
#ifndef SKORVA_STAT_AHEAD_H
#define SKORVA_STAT_AHEAD_H

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// One entry's status, or the errno that fstatat gave for it.
struct stat_result {
    struct stat st {};
    int error = 0;
    std::atomic<bool> done{false};
};

class stat_run;

// The helpers of every walk of one run of create. They are started with the
// first run posted, so a walk that posts none (a list of files) costs no thread.
class stat_ahead {
  public:
    // `helpers` threads at most; none takes every status on the walker's thread.
    explicit stat_ahead(unsigned helpers) : wanted_(helpers) {}
    ~stat_ahead();
    stat_ahead(const stat_ahead &) = delete;
    stat_ahead &operator=(const stat_ahead &) = delete;

    // Whether runs are worth posting: some helper was asked for.
    bool enabled() const { return wanted_ > 0; }

  private:
    friend class stat_run;
    void post(stat_run *run);
    void retire(stat_run *run);
    void help();

    const unsigned wanted_;
    bool started_ = false;
    std::mutex mutex_;
    std::condition_variable work_cv_, left_cv_;
    stat_run *current_ = nullptr; // the run helpers may enter
    bool stopping_ = false;
    std::vector<std::thread> threads_;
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
