// How many threads a run may start.
#ifndef SKORVA_CLI_CPUS_H
#define SKORVA_CLI_CPUS_H

inline constexpr unsigned max_jobs = 1024; // the largest --jobs

// The online CPUs this process may run on (as nproc counts them), from 1 to
// max_jobs, so that a run confined by taskset or a container's CPU set starts
// no more threads than it has CPUs.
unsigned online_cpus();

#endif
