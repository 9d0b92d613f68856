// What the generator reads of the machine and of the server's process, from /proc.
#pragma once

#include <sys/types.h>

#include <string>

namespace zopiru::load {

struct Memory {
  long rss_kib = -1;  // VmRSS of /proc/PID/status
  long pss_kib = -1;  // Pss of /proc/PID/smaps_rollup: shared pages counted in part
};

Memory memory_of(pid_t pid);

// User and system time the process has used so far, in seconds; -1 when unreadable.
double cpu_seconds_of(pid_t pid);

// The time the process's threads have spent ready to run but waiting for a core (the sum of
// their run-queue delays from /proc/PID/task/*/schedstat), in seconds; -1 when unreadable. On a
// busy machine the server's figures are those of a server that did not get its cores: this says
// how much it lacked.
double waiting_seconds_of(pid_t pid);

// This process's own user and system time.
double own_cpu_seconds();

// The machine's load average over the last minute, as /proc/loadavg has it.
double load_average();

}  // namespace zopiru::load
