// What the generator reads of the machine and of the server's process, from /proc.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace zopiru::load {

struct Memory {
  long rss_kib = -1;  // VmRSS of /proc/PID/status
  long pss_kib = -1;  // Pss of /proc/PID/smaps_rollup: shared pages counted in part
};

// Of the servers' processes, added up (one per instance); -1 when one is unreadable or none is
// known.
Memory memory_of(const std::vector<pid_t>& pids);

// User and system time the processes have used so far, in seconds; -1 when unreadable.
double cpu_seconds_of(const std::vector<pid_t>& pids);

// The time the processes' threads have spent ready to run but waiting for a core (the sum of
// their run-queue delays from /proc/PID/task/*/schedstat), in seconds; -1 when unreadable. On a
// busy machine the server's figures are those of a server that did not get its cores: this says
// how much it lacked.
double waiting_seconds_of(const std::vector<pid_t>& pids);

// This process's own user and system time.
double own_cpu_seconds();

// The machine's load average over the last minute, as /proc/loadavg has it.
double load_average();

}  // namespace zopiru::load
