// The signals of the command's threads. main() makes them the library's
// helper policy, so that every thread, started through start_helper or
// start_helpers of threads.h, is born with SIGINT, SIGTERM and SIGHUP
// blocked: those signals are taken only by the main thread, which set their
// handlers. The handlers clean up for it (create's temporary, extract's
// interrupt), and it blocks them while it hands a temporary over, which a
// handler run on a helper meanwhile would undo. SIGPIPE is left to each
// thread: a write to a closed pipe raises it on the thread that wrote, and
// ends the command there as it would on one thread; blocked, it would turn
// into a write error instead.
#ifndef SKORVA_CLI_COMMAND_THREADS_H
#define SKORVA_CLI_COMMAND_THREADS_H

#include <signal.h>

// The signals every thread but the main one blocks.
const sigset_t &command_signals();

#endif
