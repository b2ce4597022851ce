// A scheduler for work that is done in parallel and handed out in order.
//
// One thread (the producer) adds jobs in order. A job that needs work goes to
// one of N worker threads; workers take jobs strictly in the order added, each
// only once its cost fits in a shared byte budget (a job larger than the whole
// budget is taken when nothing else is reserved, so the oldest job can always
// go on). One writer thread receives every job in the order added, as soon as
// it is ready, and then the job is destroyed and its cost returns to the
// budget. A job is ready when its work is over, or earlier when the worker
// says so (to let the writer consume what the worker goes on producing), and
// the worker may let the writer go on past it while the work goes on.
//
// Bounds: at most `window` jobs, holding `window_bytes` of their own (their
// names, whatever the depth of the tree), are added ahead of the writer (the
// oldest always goes), and at most
// `held_limit` jobs that hold something scarce (an open descriptor) are
// between add() and the end of their work; add() waits for room. Jobs go to
// the threads in batches, which spares a lock and a wake-up per job; a thread
// that waits for work gets what there is at once. A worker takes a run of
// small jobs at once and finishes them at once, a lock for the run.
//
// The workers are all the threads that work: while no job is there for
// them, they may be lent to other work (lend()), so that the threads that
// work are never more than `workers`.
//
// Side work. Any thread may post a task that a worker runs between jobs:
// the next worker to look for work runs it before any job it could take, so
// that a worker held back by the budget (or with nothing to take) helps the
// thread that posted it. A task posted once every worker has ended is never
// run: who posts one must be able to do the work itself.
//
// Nothing here knows what a job is. It has no failure of its own: cancel()
// only tells the workers to skip the work of jobs not yet begun; every job
// still reaches the writer, in order, so that the writer can release what
// it holds.
#ifndef SKORVA_SCHEDULER_H
#define SKORVA_SCHEDULER_H

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "threads.h"

struct scheduler_limits {
    unsigned workers = 1;
    uint64_t budget = uint64_t{96} << 20;      // bytes reserved by jobs taken and not yet written
    size_t window = 16384;                     // jobs added and not yet written
    uint64_t window_bytes = uint64_t{4} << 20; // what those jobs hold besides their cost
    uint64_t small_footprint = 4096;           // written jobs of at most this the producer frees
    size_t held_limit = 256;                   // jobs holding something, added and not yet worked
    size_t batch = 64;                         // jobs handed over at once
    size_t run = 16; // small jobs a worker takes at once, and finishes at once
    uint64_t long_job = uint64_t{1} << 20; // a cost that takes long enough to tell the writer first
};

template <class Job> class scheduler {
    struct entry;
    struct run;

  public:
    // What a worker gets with its job: ready() lets the writer take the job
    // before the work is over. The writer still waits for the work to end
    // before it lets the job go.
    class ticket {
      public:
        void ready() { owner_->mark_ready(run_, index_); }
        // As ready(), and the writer need not wait for the work to end
        // either: the job is destroyed, and its cost returned, by whichever
        // of the writer and the worker is done with it last.
        void let_go() { owner_->mark_ready(run_, index_, true); }

      private:
        friend class scheduler;
        ticket(scheduler *owner, run &r, size_t index) : owner_(owner), run_(r), index_(index) {}
        scheduler *owner_;
        run &run_;
        size_t index_; // its job in the run
    };

    using work_fn = std::function<void(Job &, ticket &)>;
    using write_fn = std::function<void(Job &)>;

    scheduler(const scheduler_limits &limits, work_fn work, write_fn write)
        : limits_(limits), work_(std::move(work)), write_(std::move(write)) {}
    scheduler(const scheduler &) = delete;
    scheduler &operator=(const scheduler &) = delete;
    ~scheduler() { finish(); }

    // Lend the workers to other work, done while no job is there for them
    // (before start()): `waiting` tells them (without a lock, any thread)
    // that some is there, `help` does it; wake_idle() wakes them to look.
    void lend(std::function<bool()> waiting, std::function<void()> help) {
        side_waiting_ = std::move(waiting);
        side_help_ = std::move(help);
    }
    void wake_idle() {
        {
            std::lock_guard lock(mutex_); // a worker checks between its look and its wait
        }
        work_cv_.notify_all();
    }

    // Start the threads. When the system gives fewer threads than asked for,
    // the work goes on with those it gave; std::system_error when it gives
    // not even one worker and the writer.
    void start() {
        if (start_helpers(workers_, limits_.workers, [this](size_t) { work_loop(); }) == 0)
            throw std::system_error(EAGAIN, std::generic_category(), "no worker thread");
        writer_ = start_helper([this] { write_loop(); });
    }

    // Add the next job (producer only). `cost` bytes are reserved from when a
    // worker takes it until it is written; `needs_work` sends it to a worker
    // (otherwise it is ready at once and costs nothing); `held` counts it
    // against held_limit until its work is over; `footprint`, the bytes the
    // job holds from now until it is written, against window_bytes.
    void add(std::unique_ptr<Job> job, uint64_t cost, bool needs_work, bool held,
             uint64_t footprint = 0) {
        auto e = std::make_unique<entry>();
        e->job = std::move(job);
        e->footprint = footprint;
        pending_bytes_ += footprint;
        e->cost = needs_work ? cost : 0;
        e->needs_work = needs_work;
        e->held = needs_work && held;
        e->ready = !needs_work;
        e->done = !needs_work;
        if (e->held)
            held_pending_++;
        if (e->needs_work)
            work_pending_++;
        const bool long_one = e->cost >= limits_.long_job;
        pending_.push_back(std::move(e));
        // A waiting worker gets a few jobs of work rather than each one
        // alone, which would cost a wake-up per job; a long job goes at once.
        // Jobs that need no work wait for a full batch even when the writer
        // waits: the writer is then ahead of the producer, and waking it every
        // few jobs made a tree of empty files slower with more workers.
        const bool waited_for =
            idle_workers_ > 0 && work_pending_ >= std::max<size_t>(1, limits_.batch / 8);
        if (pending_.size() >= limits_.batch || held_pending_ >= held_batch() || long_one ||
            waited_for || pending_bytes_ >= limits_.window_bytes / 8)
            hand_over();
    }

    // Hand the jobs added so far to the threads now (producer only), before
    // the producer waits for one of them.
    void flush() { hand_over(); }

    // Wait until every job added so far was written (producer only); the
    // threads go on, for the jobs added next.
    void drain() {
        hand_over();
        std::unique_lock lock(mutex_);
        drained_cv_.wait(lock, [&] { return written_ == handed_; });
    }

    // Side work for the next worker that looks for work (any thread).
    void post(std::function<void()> task) {
        {
            std::lock_guard lock(mutex_);
            side_.push_back(std::move(task));
        }
        work_cv_.notify_one();
    }

    // Tell the workers to skip the work of every job not yet begun (any thread).
    void cancel() {
        {
            std::lock_guard lock(mutex_);
            cancelled_ = true;
        }
        work_cv_.notify_all();
        space_cv_.notify_all();
    }
    bool cancelled() const { return cancelled_; }

    // No more jobs: wait until every job was written and the threads ended.
    void finish() {
        if (finished_)
            return;
        finished_ = true;
        hand_over();
        {
            std::lock_guard lock(mutex_);
            producer_done_ = true;
        }
        work_cv_.notify_all();
        ready_cv_.notify_all();
        for (std::thread &t : workers_)
            t.join();
        if (writer_.joinable())
            writer_.join();
    }

  private:
    // The jobs a worker took at once, in order; the first `finished` of
    // them are finished.
    struct run {
        std::vector<entry *> jobs;
        size_t finished = 0;
    };

    struct entry {
        std::unique_ptr<Job> job;
        uint64_t cost = 0;
        uint64_t footprint = 0;
        bool needs_work = false;
        bool held = false;
        bool ready = false;    // the writer may take it
        bool let_go = false;   // the writer need not wait for its work to end
        bool orphaned = false; // the writer was done first: the worker ends it
        // Its work is over. Set under the lock; the writer may look without
        // it once it has the job, since it is never unset.
        std::atomic<bool> done{false};
    };

    bool fits(const entry &e) const {
        return reserved_ == 0 || reserved_ + e.cost <= limits_.budget;
    }

    void hand_over() {
        if (pending_.empty())
            return;
        std::vector<std::unique_ptr<entry>> dead; // freed here once the lock is let go
        std::unique_lock lock(mutex_);
        dead.swap(dead_);
        wait_for_space(lock, [&] {
            return (order_.size() < limits_.window &&
                    (order_.empty() || order_bytes_ + pending_bytes_ <= limits_.window_bytes)) ||
                   cancelled_;
        });
        order_bytes_ += pending_bytes_;
        pending_bytes_ = 0;
        handed_ += pending_.size();
        bool queued = false;
        for (std::unique_ptr<entry> &e : pending_) {
            if (e->needs_work) {
                todo_.push_back(e.get());
                queued = true;
            }
            order_.push_back(std::move(e));
        }
        held_ += held_pending_;
        held_pending_ = 0;
        work_pending_ = 0;
        pending_.clear();
        wakes w;
        w.worker = queued && idle_workers_ > 0; // a worker that takes a job wakes the next
        w.writer = writer_can_go();
        // Until the next hand-over fewer than held_batch() held jobs are
        // added, so room for that many keeps the count within held_limit.
        const bool room = held_room() || cancelled_;
        lock.unlock();
        w.send(*this);
        if (!room) {
            lock.lock();
            wait_for_space(lock, [&] { return held_room() || cancelled_; });
        }
    }

    // The threads to wake once the lock is let go: waking one while holding
    // it only has it wait for the lock.
    struct wakes {
        bool worker = false, writer = false, producer = false;
        void send(scheduler &s) const {
            if (worker)
                s.work_cv_.notify_one();
            if (writer)
                s.ready_cv_.notify_one();
            if (producer)
                s.space_cv_.notify_one();
        }
    };

    // Whether the writer waits and has a job to take now. With the lock.
    bool writer_can_go() const { return writer_waits_ && !order_.empty() && order_.front()->ready; }

    // The producer waits, with the lock, until `room` is true.
    template <class Pred> void wait_for_space(std::unique_lock<std::mutex> &lock, Pred room) {
        producer_waits_ = true;
        space_cv_.wait(lock, room);
        producer_waits_ = false;
    }

    // Room for the next batch of held jobs.
    bool held_room() const { return held_ + held_batch() <= limits_.held_limit; }

    // Held jobs that make the producer hand its batch over.
    size_t held_batch() const {
        return std::max<size_t>(1, std::min(limits_.batch, limits_.held_limit / 2));
    }

    // The writer is woken for a run of finished jobs rather than for each:
    // at once when a worker is about to wait or to take a long job, or the
    // budget fills, and otherwise every batch jobs; and only when it waits
    // and the oldest job is ready. With the lock; true: wake it.
    bool announce(bool now) {
        if (unannounced_ == 0)
            return false;
        if ((now || unannounced_ >= limits_.batch || reserved_ >= limits_.budget / 2) &&
            writer_can_go()) {
            unannounced_ = 0;
            return true;
        }
        return false;
    }

    // A job of a run made ready early, whose work goes on: the jobs before
    // it in the run are finished first, as their work is over and the
    // writer would wait for them before it takes this one, and those after
    // it go back to be taken by another worker.
    void mark_ready(run &r, size_t index, bool let_go = false) {
        wakes w;
        std::vector<entry *> orphans;
        {
            std::lock_guard lock(mutex_);
            finish_run(r, index, w, orphans);
            entry &e = *r.jobs[index];
            e.ready = true;
            e.let_go = let_go;
            for (size_t k = r.jobs.size(); k > index + 1; k--) {
                reserved_ -= r.jobs[k - 1]->cost;
                todo_.push_front(r.jobs[k - 1]);
            }
            if (r.jobs.size() > index + 1) {
                r.jobs.resize(index + 1);
                w.worker = idle_workers_ > 0;
            }
        }
        w.send(*this);
        ready_cv_.notify_all();
        for (entry *e : orphans)
            delete e;
    }

    // Finish the jobs of `r` up to `end`, with the lock.
    void finish_run(run &r, size_t end, wakes &w, std::vector<entry *> &orphans) {
        for (; r.finished < end; r.finished++)
            if (finish_job(*r.jobs[r.finished], w))
                orphans.push_back(r.jobs[r.finished]);
        w.writer = announce(false) || w.writer;
    }

    void work_loop() {
        struct run r;
        r.jobs.reserve(std::max<size_t>(1, limits_.run));
        std::vector<entry *> orphans;
        std::unique_lock lock(mutex_);
        for (;;) {
            const auto has_job = [&] {
                return !todo_.empty() && (fits(*todo_.front()) || cancelled_);
            };
            const auto over = [&] { return producer_done_ && todo_.empty(); };
            const auto has_side = [&] {
                return !side_.empty() || (side_waiting_ && side_waiting_());
            };
            wakes w;
            if (!has_job() && !over() && !has_side()) {
                if (announce(true)) {
                    lock.unlock();
                    ready_cv_.notify_one();
                    lock.lock();
                    continue; // look again, as the lock was let go
                }
                idle_workers_++;
                work_cv_.wait(lock, [&] { return has_job() || over() || has_side(); });
                idle_workers_--;
            }
            if (has_side() || !has_job()) {
                // The other work first, as the producer may wait for it.
                w.writer = announce(true);
                std::function<void()> task;
                if (!side_.empty()) {
                    task = std::move(side_.front());
                    side_.pop_front();
                    w.worker = !side_.empty(); // another worker may take the next
                }
                const bool ends = !task && over() && !has_side();
                lock.unlock();
                w.send(*this);
                if (ends) {
                    work_cv_.notify_all(); // the others end too, however long they waited
                    return;
                }
                if (task) {
                    task();
                    task = nullptr; // gone before the lock is taken again
                } else if (side_help_) {
                    side_help_();
                }
                lock.lock();
                continue;
            }
            w.writer = take_run(r.jobs);
            w.worker = !todo_.empty() && fits(*todo_.front()) && idle_workers_ > 0;
            const bool skip = cancelled_;
            lock.unlock();
            w.send(*this);

            if (!skip)
                for (size_t i = 0; i < r.jobs.size(); i++) {
                    ticket t(this, r, i);
                    work_(*r.jobs[i]->job, t);
                }

            lock.lock();
            w = wakes{};
            finish_run(r, r.jobs.size(), w, orphans);
            r.jobs.clear();
            r.finished = 0;
            lock.unlock();
            w.send(*this);
            for (entry *e : orphans)
                delete e;
            orphans.clear();
            lock.lock();
        }
    }

    // Take the front job and, while they are small, the jobs after it, up
    // to a fair share of what waits: a run worked and finished under one
    // taking of the lock each. With the lock; true: wake the writer.
    bool take_run(std::vector<entry *> &jobs) {
        const size_t share =
            std::clamp<size_t>(todo_.size() / std::max(1u, limits_.workers), 1, limits_.run);
        uint64_t bytes = 0;
        do {
            entry *e = todo_.front();
            todo_.pop_front();
            reserved_ += e->cost;
            bytes += e->cost;
            jobs.push_back(e);
        } while (jobs.size() < share && bytes < limits_.long_job && !todo_.empty() &&
                 todo_.front()->cost < limits_.long_job &&
                 bytes + todo_.front()->cost <= limits_.long_job && fits(*todo_.front()));
        return announce(jobs.front()->cost >= limits_.long_job);
    }

    // A worked job's end, with the lock; `w` gets whom to wake. True when
    // the writer was done with it first, and it is the caller's to free.
    bool finish_job(entry &e, wakes &w) {
        const bool was_ready = e.ready;
        const bool held = e.held;
        const bool orphaned = e.orphaned; // set only while not done, with the lock
        e.ready = true;
        e.done = true; // the last touch unless orphaned: the writer may free it
        if (held) {
            held_--;
            // Not for each job while it still waits for more.
            w.producer = w.producer || (producer_waits_ && held_room());
        }
        if (was_ready)
            w.writer = w.writer || writer_waits_; // it may wait for this one's end
        else
            unannounced_++;
        if (orphaned)
            w.worker = give_back(e.cost) || w.worker;
        return orphaned;
    }

    // Return a written job's bytes to the budget. Only a worker held back by
    // the budget has reason to wake: one is woken, when the oldest job not
    // yet taken now fits, and it wakes the next if another fits.
    void release(uint64_t cost) {
        std::unique_lock lock(mutex_);
        const bool wake = give_back(cost);
        lock.unlock();
        if (wake)
            work_cv_.notify_one();
    }
    bool give_back(uint64_t cost) { // with the lock; true: wake a worker
        const bool held_back = !todo_.empty() && !fits(*todo_.front());
        reserved_ -= cost;
        return held_back && fits(*todo_.front()) && idle_workers_ > 0;
    }

    void write_loop() {
        std::vector<std::unique_ptr<entry>> batch, spent;
        std::unique_lock lock(mutex_);
        for (;;) {
            writer_waits_ = true;
            ready_cv_.wait(lock, [&] {
                return (!order_.empty() && order_.front()->ready) ||
                       (producer_done_ && order_.empty());
            });
            writer_waits_ = false;
            if (order_.empty())
                break;
            // Every ready job at the front goes at once.
            while (!order_.empty() && order_.front()->ready) {
                order_bytes_ -= order_.front()->footprint;
                batch.push_back(std::move(order_.front()));
                order_.pop_front();
            }
            const bool wake_producer = producer_waits_;
            lock.unlock();
            if (wake_producer)
                space_cv_.notify_one();

            // Bytes go back to the budget a run at a time, or at once when
            // they are many, rather than a lock for each small job.
            uint64_t written = 0;
            for (std::unique_ptr<entry> &e : batch) {
                write_(*e->job);
                if (!e->done) {
                    std::unique_lock wait_lock(mutex_);
                    if (e->let_go && !e->done) {
                        e->orphaned = true; // its worker frees it and returns its cost
                        e.release();
                        continue;
                    }
                    writer_waits_ = true;
                    ready_cv_.wait(wait_lock, [&] { return e->done.load(); });
                    writer_waits_ = false;
                }
                written += e->cost;
                // The job goes before its bytes return to the budget; one
                // that holds much of its own (a deep name) goes at once too,
                // as written jobs left to the producer are outside the window.
                if (e->cost != 0 || e->footprint > limits_.small_footprint)
                    e.reset();
                else
                    spent.push_back(std::move(e));
                if (written >= limits_.long_job) {
                    release(written);
                    written = 0;
                }
            }
            if (written != 0)
                release(written);
            const size_t done = batch.size();
            batch.clear();
            lock.lock();
            written_ += done;
            if (written_ == handed_)
                drained_cv_.notify_all();
            for (std::unique_ptr<entry> &e : spent)
                dead_.push_back(std::move(e));
            spent.clear();
        }
    }

    const scheduler_limits limits_;
    const work_fn work_;
    const write_fn write_;
    std::function<bool()> side_waiting_; // set before start()
    std::function<void()> side_help_;

    std::mutex mutex_;
    std::condition_variable work_cv_, ready_cv_, space_cv_, drained_cv_;
    uint64_t handed_ = 0, written_ = 0;        // jobs handed to the threads, and written
    std::deque<entry *> todo_;                 // added, not yet taken by a worker
    std::deque<std::function<void()>> side_;   // posted, not yet taken by a worker
    std::deque<std::unique_ptr<entry>> order_; // added, not yet taken by the writer
    // Written jobs that cost no bytes and hold little, made by the producer and freed by it
    // at its next hand-over: freed by the writer, they took the lock of the
    // producer's heap for every few jobs, which the producer was waiting for.
    std::vector<std::unique_ptr<entry>> dead_;
    uint64_t order_bytes_ = 0; // their footprints
    uint64_t reserved_ = 0;
    size_t held_ = 0;             // held jobs handed over whose work is not over
    bool producer_waits_ = false; // for space_cv_
    bool writer_waits_ = false;   // for ready_cv_
    bool producer_done_ = false;
    std::atomic<bool> cancelled_{false};
    std::vector<std::thread> workers_;
    std::thread writer_;
    size_t unannounced_ = 0; // jobs done and not yet told to the writer

    // Read by the producer without the lock, to hand over its batch early.
    std::atomic<int> idle_workers_{0};

    // Producer only.
    std::vector<std::unique_ptr<entry>> pending_;
    size_t held_pending_ = 0;
    size_t work_pending_ = 0; // pending jobs that need work
    uint64_t pending_bytes_ = 0;
    bool finished_ = false;
};

#endif
