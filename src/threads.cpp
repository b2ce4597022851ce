/*
 * Keeps one process-wide helper policy, made with its defaults on first use.
 */
#include "threads.h"

#include <cstdio>
#include <cstdlib>

namespace {

helper_policy &policy() {
    static helper_policy chosen;
    return chosen;
}

} // namespace

void set_helper_policy(const helper_policy &chosen) {
    policy() = chosen;
}

const sigset_t &helper_signals() {
    return policy().blocked;
}

void helper_fatal(const char *why) {
    // Should the callback return after all, the process still ends in abort().
    if (policy().fatal != nullptr)
        policy().fatal(why);
    fprintf(stderr, "skorva: %s\n", why);
    abort();
}
