/*
 * Builds a signal set once and lends every caller the same one.
 */
#include "command_threads.h"

#include <initializer_list>

namespace {

sigset_t make_command_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&set, sig);
    return set;
}

} // namespace

const sigset_t &command_signals() {
    // The first call initialises it; concurrent callers wait until that is done.
    static const sigset_t set = make_command_signals();
    return set;
}
