// The scheduler with made-up jobs: the writer sees every job once, in the
// order added, whatever the workers' timing; the byte budget and the bound on
// held jobs hold; a job the worker marks ready early streams to the writer;
// cancelling skips the work but not the writing. Run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "scheduler.h"

namespace {

struct made_up {
    size_t index = 0;
    uint64_t cost = 0;
    bool needs_work = false;
    bool held = false;
    int spin = 0;        // microseconds of work
    bool worked = false; // set by the worker, read by the writer
    // A job that streams: values handed to the writer after ready().
    bool streams = false;
    std::mutex m;
    std::condition_variable cv;
    std::deque<int> values;
    bool ended = false;
    bool aborted = false; // the writer wants no more
};

void pause_for(int microseconds) {
    std::this_thread::sleep_for(std::chrono::microseconds(microseconds));
}

// The bytes of the jobs between the start of their work and their writing,
// which the scheduler holds reserved all that time: the largest sum seen
// while two or more jobs were in, and the largest job seen alone.
struct reservations {
    void enter(uint64_t cost) {
        std::lock_guard lock(m);
        bytes += cost;
        if (++jobs > 1)
            max_shared = std::max(max_shared, bytes);
        else
            max_alone = std::max(max_alone, bytes);
    }
    void leave(uint64_t cost) {
        std::lock_guard lock(m);
        bytes -= cost;
        --jobs;
    }
    std::mutex m;
    uint64_t bytes = 0, max_shared = 0, max_alone = 0;
    size_t jobs = 0;
};

struct observed {
    reservations reserved;
    std::atomic<size_t> held{0}, max_held{0};
    std::atomic<size_t> worked{0};
    std::vector<size_t> order; // writer only
    std::vector<int> streamed; // writer only

    template <class T> static void raise(std::atomic<T> &max, T v) {
        for (T m = max; v > m && !max.compare_exchange_weak(m, v);) {
        }
    }
};

struct run_result {
    std::vector<size_t> order;
    uint64_t max_shared; // bytes reserved by two or more jobs at once
    uint64_t max_alone;  // bytes of a job reserved alone
    size_t max_held;
    size_t worked;
    std::vector<int> streamed;
};

run_result run_jobs(const scheduler_limits &limits, size_t count, unsigned seed,
                    size_t cancel_at = SIZE_MAX) {
    observed seen;
    std::mt19937 rng(seed);
    scheduler<made_up> *self = nullptr;
    scheduler<made_up> s(
        limits,
        [&](made_up &j, scheduler<made_up>::ticket &t) {
            seen.reserved.enter(j.cost);
            if (j.streams) {
                t.ready();
                for (int v = 0; v < 20; v++) {
                    std::unique_lock lock(j.m);
                    // Bounded, as a queue of chunks is.
                    j.cv.wait(lock, [&] { return j.values.size() < 2 || j.aborted; });
                    if (j.aborted)
                        break;
                    j.values.push_back((int)j.index * 100 + v);
                    j.cv.notify_all();
                }
                std::lock_guard lock(j.m);
                j.ended = true;
                j.cv.notify_all();
            } else {
                pause_for(j.spin);
            }
            j.worked = true;
            seen.worked++;
            if (j.held)
                seen.held--;
        },
        [&](made_up &j) {
            seen.order.push_back(j.index);
            if (j.streams && self->cancelled()) {
                std::lock_guard lock(j.m);
                j.aborted = true;
                j.cv.notify_all();
            } else if (j.streams) {
                std::unique_lock lock(j.m);
                for (;;) {
                    j.cv.wait(lock, [&] { return !j.values.empty() || j.ended; });
                    if (j.values.empty())
                        break;
                    seen.streamed.push_back(j.values.front());
                    j.values.pop_front();
                    j.cv.notify_all();
                }
            }
            if (j.needs_work)
                seen.reserved.leave(j.cost);
            if (j.index == cancel_at)
                self->cancel();
        });
    self = &s;
    s.start();
    for (size_t i = 0; i < count; i++) {
        auto j = std::make_unique<made_up>();
        j->index = i;
        j->needs_work = rng() % 4 != 0;
        j->held = j->needs_work && rng() % 2 == 0;
        j->cost = rng() % 8 == 0 ? limits.budget * 2 : rng() % (limits.budget / 4 + 1);
        j->spin = (int)(rng() % 50);
        j->streams = j->needs_work && rng() % 40 == 0;
        if (j->held)
            observed::raise(seen.max_held, ++seen.held);
        const uint64_t cost = j->cost;
        const bool needs_work = j->needs_work, held = j->held;
        s.add(std::move(j), cost, needs_work, held);
    }
    s.finish();
    return {
        seen.order,   seen.reserved.max_shared, seen.reserved.max_alone, seen.max_held, seen.worked,
        seen.streamed};
}

std::vector<size_t> in_order(size_t n) {
    std::vector<size_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = i;
    return v;
}

TEST(Scheduler, EveryJobReachesTheWriterInOrderWithinItsBounds) {
    for (const auto &[workers, held_limit] : {std::pair{1u, 24u}, {3u, 24u}, {8u, 24u}, {3u, 3u}}) {
        SCOPED_TRACE("workers " + std::to_string(workers) + ", held " + std::to_string(held_limit));
        scheduler_limits limits;
        limits.workers = workers;
        limits.budget = 1000;
        limits.window = 50;
        limits.batch = 8;
        limits.held_limit = held_limit;
        const run_result r = run_jobs(limits, 600, workers);
        EXPECT_EQ(r.order, in_order(600));
        // Jobs share the budget; a job above the whole budget runs only when
        // nothing else is reserved.
        EXPECT_LE(r.max_shared, limits.budget);
        EXPECT_EQ(r.max_alone, limits.budget * 2) << "the largest jobs ran, alone";
        EXPECT_LE(r.max_held, limits.held_limit);
        EXPECT_FALSE(r.streamed.empty());
        for (size_t i = 1; i < r.streamed.size(); i++)
            if (r.streamed[i] / 100 == r.streamed[i - 1] / 100) {
                EXPECT_EQ(r.streamed[i], r.streamed[i - 1] + 1) << "a stream's values in order";
            }
    }
}

TEST(Scheduler, CancelSkipsTheWorkButNotTheWriting) {
    scheduler_limits limits;
    limits.workers = 4;
    limits.budget = 1000;
    limits.batch = 4;
    const run_result r = run_jobs(limits, 400, 7, 100);
    EXPECT_EQ(r.order, in_order(400));
    EXPECT_LT(r.worked, 400u);
}

// A job whose worker lets it go reaches the writer, and the writer goes on
// to the jobs after it, while its work goes on; the job ends (and its bytes
// return to the budget) only when the work is over, and the budget holds.
TEST(Scheduler, AJobLetGoIsWrittenPastWhileItsWorkGoesOn) {
    for (const unsigned workers : {2u, 4u}) {
        SCOPED_TRACE("workers " + std::to_string(workers));
        struct gated {
            size_t index = 0;
            uint64_t cost = 0;
            std::atomic<bool> *work_over = nullptr; // set by the job let go, at its end
            std::atomic<int> *alive = nullptr;
            ~gated() {
                if (index == 0) {
                    EXPECT_TRUE(work_over->load()) << "the job let go ends after its work";
                }
                (*alive)--;
            }
        };
        constexpr size_t count = 60;
        scheduler_limits limits;
        limits.workers = workers;
        limits.budget = 1000;
        limits.batch = 4;
        std::mutex m;
        std::condition_variable cv;
        size_t written = 0;
        uint64_t reserved = 0, max_reserved = 0;
        std::atomic<bool> work_over{false};
        std::atomic<int> alive{0};
        std::vector<size_t> order;
        const auto reserve = [&](int64_t delta) {
            std::lock_guard lock(m);
            reserved += (uint64_t)delta;
            max_reserved = std::max(max_reserved, reserved);
        };
        scheduler<gated> s(
            limits,
            [&](gated &j, scheduler<gated>::ticket &t) {
                reserve((int64_t)j.cost);
                if (j.index != 0) {
                    pause_for(20);
                    return;
                }
                t.let_go();
                {
                    // Goes on until the writer wrote every other job.
                    std::unique_lock lock(m);
                    cv.wait(lock, [&] { return written == count; });
                }
                reserve(-(int64_t)j.cost);
                work_over = true;
            },
            [&](gated &j) {
                order.push_back(j.index);
                std::lock_guard lock(m);
                written++;
                if (j.index != 0)
                    reserved -= j.cost;
                cv.notify_all();
            });
        s.start();
        for (size_t i = 0; i < count; i++) {
            auto j = std::make_unique<gated>();
            j->index = i;
            j->cost = i == 0 ? 400 : 150;
            j->work_over = &work_over;
            j->alive = &alive;
            alive++;
            s.add(std::move(j), i == 0 ? 400 : 150, true, true);
        }
        s.finish();
        EXPECT_EQ(order, in_order(count));
        EXPECT_TRUE(work_over);
        EXPECT_EQ(alive, 0) << "every job was destroyed once";
        EXPECT_LE(max_reserved, limits.budget);
    }
}

// drain() returns once every job added before it was written, fewer than a
// batch or many, and the threads go on for the jobs added after it; a drain
// with nothing new returns at once.
TEST(Scheduler, DrainWaitsForEveryJobAddedAndTheThreadsGoOn) {
    struct counted {
        size_t index = 0;
        int spin = 0;
    };
    scheduler_limits limits;
    limits.workers = 3;
    limits.batch = 16;
    std::atomic<size_t> written{0};
    std::vector<size_t> order; // writer, then the producer once drained
    scheduler<counted> s(
        limits, [](counted &j, scheduler<counted>::ticket &) { pause_for(j.spin); },
        [&](counted &j) {
            order.push_back(j.index);
            written++;
        });
    s.start();
    size_t added = 0;
    for (const size_t run : {size_t{3}, size_t{0}, size_t{200}, size_t{1}}) {
        for (size_t i = 0; i < run; i++) {
            auto j = std::make_unique<counted>();
            j->index = added++;
            j->spin = (int)(j->index % 5) * 20;
            const bool needs_work = j->index % 2 == 0;
            s.add(std::move(j), 1, needs_work, false);
        }
        s.drain();
        EXPECT_EQ(written.load(), added) << "after a run of " << run;
    }
    s.finish();
    EXPECT_EQ(order, in_order(added));
}

// Jobs that hold much of their own (the names of a deep tree) stay within
// the window from their making to their end, also once written: the writer
// frees them, rather than leaving them to a producer that waits for room.
TEST(Scheduler, JobsThatHoldMuchLiveNoLongerThanTheWindowAllows) {
    struct held_name {
        std::atomic<size_t> *alive, *most;
        explicit held_name(std::atomic<size_t> *a, std::atomic<size_t> *m) : alive(a), most(m) {
            observed::raise(*most, ++*alive);
        }
        ~held_name() { --*alive; }
    };
    constexpr uint64_t footprint = 1000;
    scheduler_limits limits;
    limits.workers = 2;
    limits.window_bytes = 20 * footprint;
    limits.small_footprint = footprint / 2;
    std::atomic<size_t> alive{0}, most{0};
    scheduler<held_name> s(
        limits, [](held_name &, scheduler<held_name>::ticket &) {},
        [](held_name &) { pause_for(200); }); // a writer slower than the producer
    s.start();
    for (int i = 0; i < 300; i++)
        s.add(std::make_unique<held_name>(&alive, &most), 0, i % 2 == 0, false, footprint);
    s.finish();
    EXPECT_EQ(alive, 0u);
    // The window, the run the writer took out of it, and the few the
    // producer adds before it hands them over.
    EXPECT_LE(most, 2 * limits.window_bytes / footprint + limits.window_bytes / 8 / footprint + 2);
}

// A worker with no job it may take (the budget is held by the job before)
// runs the side work that job's worker posts, so that the job may wait for
// it: every task runs once, on another worker than the one that posted it.
TEST(Scheduler, SideWorkRunsOnWorkersTheBudgetHoldsBack) {
    for (const unsigned workers : {2u, 4u}) {
        SCOPED_TRACE("workers " + std::to_string(workers));
        struct plain {
            size_t index = 0;
        };
        constexpr int tasks = 50;
        scheduler_limits limits;
        limits.workers = workers;
        limits.budget = 100;
        limits.batch = 4;
        std::mutex m;
        std::condition_variable cv;
        int ran = 0;
        std::vector<std::thread::id> by;
        bool all_ran = false;
        scheduler<plain> *self = nullptr;
        scheduler<plain> s(
            limits,
            [&](plain &j, scheduler<plain>::ticket &) {
                if (j.index != 0)
                    return;
                for (int i = 0; i < tasks; i++)
                    self->post([&] {
                        pause_for(50);
                        std::lock_guard lock(m);
                        ran++;
                        by.push_back(std::this_thread::get_id());
                        cv.notify_all();
                    });
                std::unique_lock lock(m);
                all_ran = cv.wait_for(lock, std::chrono::seconds(20), [&] { return ran == tasks; });
                for (const std::thread::id id : by)
                    EXPECT_NE(id, std::this_thread::get_id()) << "run by a worker held back";
            },
            [](plain &) {});
        self = &s;
        s.start();
        for (size_t i = 0; i < 20; i++) {
            auto j = std::make_unique<plain>();
            j->index = i;
            s.add(std::move(j), 100, true, false);
        }
        s.finish();
        EXPECT_TRUE(all_ran);
        EXPECT_EQ(ran, tasks);
    }
}

TEST(Scheduler, NothingAddedNothingWritten) {
    scheduler_limits limits;
    limits.workers = 2;
    const run_result r = run_jobs(limits, 0, 1);
    EXPECT_TRUE(r.order.empty());
}

} // namespace
