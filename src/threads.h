// Starting threads with signals blocked. A signal sent to the process goes
// to any one of its threads that does not block it, and a new thread starts
// with the mask of the thread that made it. A thread that should never run a
// handler is therefore made with the signals blocked: every thread of the
// library and of the command is started inside with_signals_blocked().
#ifndef SKORVA_THREADS_H
#define SKORVA_THREADS_H

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

// Call `start` (which makes a thread, by std::thread or pthread_create) with
// the signals of `set` blocked on the calling thread as well as those it
// blocks already; the caller's mask is back when this returns or throws.
template <class Start> decltype(auto) with_signals_blocked(const sigset_t &set, Start &&start) {
    struct restore {
        sigset_t old;
        ~restore() { pthread_sigmask(SIG_SETMASK, &old, nullptr); }
    } mask;
    pthread_sigmask(SIG_BLOCK, &set, &mask.old);
    return std::forward<Start>(start)();
}

// Every signal: the library's own threads take none, since signals belong
// to the program, whose handlers expect to run on its threads.
inline sigset_t no_signals() {
    sigset_t all;
    sigfillset(&all);
    return all;
}
template <class Start> decltype(auto) with_no_signals(Start &&start) {
    return with_signals_blocked(no_signals(), std::forward<Start>(start));
}

// What the program decides for the helper threads of the library's
// pipelines (the walk of a tree, its readers and writer, the status and
// digest helpers): the signals they block, every one unless the program
// said otherwise, and how the process ends when a helper cannot go on.
// Set once, before any helper is started.
struct helper_policy {
    sigset_t blocked = no_signals();
    // `why` in a few words; must not return. Null: written to standard
    // error, then abort().
    void (*fatal)(const char *why) = nullptr;
};
void set_helper_policy(const helper_policy &policy);
const sigset_t &helper_signals();
[[noreturn]] void helper_fatal(const char *why);

// Up to `wanted` more threads in `threads`, with `blocked` blocked, the i-th
// of them running body(i): fewer when the system gives no more, which the
// work must go on with. The number started.
template <class Body>
size_t start_threads(std::vector<std::thread> &threads, size_t wanted, const sigset_t &blocked,
                     const Body &body) {
    threads.reserve(threads.size() + wanted);
    return with_signals_blocked(blocked, [&] {
        size_t started = 0;
        for (; started < wanted; started++) {
            try {
                threads.emplace_back([body, i = started] { body(i); });
            } catch (const std::system_error &) {
                break;
            }
        }
        return started;
    });
}

// As above, with the helpers' signals blocked.
template <class Body>
size_t start_helpers(std::vector<std::thread> &threads, size_t wanted, const Body &body) {
    return start_threads(threads, wanted, helper_signals(), body);
}
// One helper running `body`; std::system_error when the system gives none.
template <class Body> std::thread start_helper(Body &&body) {
    return with_signals_blocked(helper_signals(),
                                [&] { return std::thread(std::forward<Body>(body)); });
}

// Ask for time slices of `ns` nanoseconds for the calling thread and the
// threads it starts from then on: short for threads that wake thousands of
// times for microseconds of work and hand it on, long for threads that work
// for milliseconds at a stretch, so that the first take the CPU from the
// second as they wake rather than wait in line, for the same share of it.
// A hint: kernels before 6.12 ignore it, and a thread under a policy other
// than the normal or batch one (set by the user) is left as it is.
struct thread_sched_attr { // the kernel's struct sched_attr, which glibc does not declare
    uint32_t size, policy;
    uint64_t flags;
    int32_t nice;
    uint32_t priority;
    uint64_t runtime, deadline, period; // runtime: a normal thread's slice
    uint32_t util_min, util_max;
};
static_assert(sizeof(thread_sched_attr) == 56, "the kernel's second layout of sched_attr");

inline void request_time_slice(uint64_t ns) {
    constexpr uint64_t reset_on_fork = 0x01; // the one flag kept as it is
    thread_sched_attr attr{};
    if (syscall(SYS_sched_getattr, 0, &attr, sizeof attr, 0) != 0 ||
        (attr.policy != SCHED_OTHER && attr.policy != SCHED_BATCH))
        return;
    attr.size = sizeof attr;
    attr.flags &= reset_on_fork;
    attr.runtime = ns;
    syscall(SYS_sched_setattr, 0, &attr, 0);
}

#endif
