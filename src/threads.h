// Starting threads with signals blocked. A signal sent to the process goes
// to any one of its threads that does not block it, and a new thread starts
// with the mask of the thread that made it. A thread that should never run a
// handler is therefore made with the signals blocked: every thread of the
// library and of the command is started inside with_signals_blocked().
#ifndef SKORVA_THREADS_H
#define SKORVA_THREADS_H

#include <pthread.h>
#include <signal.h>

#include <cstddef>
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

#endif
