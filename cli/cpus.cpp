/*
 * Takes the CPU count from the affinity mask, or from sysconf when that cannot be read.
 */
#include "cpus.h"

#include <sched.h>
#include <unistd.h>

unsigned online_cpus() {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        n = CPU_COUNT(&set);
    return n < 1 ? 1 : n > (long)max_jobs ? max_jobs : (unsigned)n;
}
