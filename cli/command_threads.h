// The one way the command starts a thread. Every thread is born with
// SIGINT, SIGTERM and SIGHUP blocked, so that those signals are taken only
// by the main thread, which set their handlers: the handlers clean up for it
// (create's temporary, extract's interrupt), and it blocks them while it
// hands a temporary over, which a handler run on a helper meanwhile would
// undo. SIGPIPE is left to each thread: a write to a closed pipe raises it
// on the thread that wrote, and ends the command there as it would on one
// thread; blocked, it would turn into a write error instead.
#ifndef SKORVA_CLI_COMMAND_THREADS_H
#define SKORVA_CLI_COMMAND_THREADS_H

#include <signal.h>

#include <thread>
#include <utility>
#include <vector>

#include "threads.h"

// The signals every thread but the main one blocks.
const sigset_t &command_signals();

// A thread running `body`; std::system_error when the system gives none.
template <class Body> std::thread start_thread(Body &&body) {
    return with_signals_blocked(command_signals(),
                                [&] { return std::thread(std::forward<Body>(body)); });
}

// Up to `wanted` more threads in `threads`, the i-th of them running
// body(i): fewer when the system gives no more, which the work must go on
// with. The number started.
template <class Body>
size_t start_threads(std::vector<std::thread> &threads, size_t wanted, const Body &body) {
    return start_threads(threads, wanted, command_signals(), body);
}

#endif
