/*
 * Reads figures of the servers' processes and of the machine from /proc, plus this process's own
 * time from `getrusage`. Each per-process reader gives -1 when its file cannot be read or parsed.
 * `sum_of` adds them over the pids, and any -1 or an empty pid list makes the whole sum -1.
 */
#include "load_proc.h"

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace zopiru::load {

namespace {

// The number after `key` on its line of a /proc file of "Key:   value kB" lines, or -1.
long field_kib(const std::string& file, const std::string& key) {
  // A missing file ends the loop at once and yields -1. The key includes its colon, so "Pss:" does
  // not match a "Pss_Anon:" line. For example, "VmRSS:   12345 kB" gives 12345.
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, key.size(), key) == 0) {
      std::istringstream rest(line.substr(key.size()));
      long value = -1;
      rest >> value;
      return value;
    }
  }
  return -1;
}

Memory one_memory(pid_t pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  return {field_kib(base + "/status", "VmRSS:"), field_kib(base + "/smaps_rollup", "Pss:")};
}

double one_cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command's name is in parentheses and may hold spaces: the fields count from after it.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  // Skipping ") " leaves the state field, number 3, first. The loop skips fields 3 to 13, then
  // reads utime and stime, fields 14 and 15, in clock ticks. An unreadable file gives empty text,
  // no ')' and -1.
  std::istringstream fields(text.substr(close + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;  // state .. cmajflt
  long utime = 0, stime = 0;
  fields >> utime >> stime;
  // For example, 250 + 50 ticks at 100 ticks a second give 3 seconds.
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double one_waiting_seconds(pid_t pid) {
  std::error_code error;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  double waited = 0;
  bool any = false;
  // A missing task directory sets `error` and yields no entries, so `any` stays false and the
  // result is -1. In each thread's schedstat, the second number is its run-queue wait in
  // nanoseconds.
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    std::ifstream in(task.path() / "schedstat");
    unsigned long long running = 0, waiting = 0;
    if (in >> running >> waiting) {
      waited += static_cast<double>(waiting) / 1e9;
      any = true;
    }
  }
  return any ? waited : -1;
}

// The sum of `one` over the processes, or -1.
template <class T, class One>
T sum_of(const std::vector<pid_t>& pids, One one) {
  T total{};
  if (pids.empty()) return T(-1);
  for (pid_t pid : pids) {
    const T value = one(pid);
    // One unknown figure makes the whole sum unknown; a partial sum would understate the total.
    if (value < 0) return T(-1);
    total += value;
  }
  return total;
}

}  // namespace

// Each lambda calls `one_memory`, so both files of every process are read twice.
Memory memory_of(const std::vector<pid_t>& pids) {
  return {sum_of<long>(pids, [](pid_t p) { return one_memory(p).rss_kib; }),
          sum_of<long>(pids, [](pid_t p) { return one_memory(p).pss_kib; })};
}

double cpu_seconds_of(const std::vector<pid_t>& pids) {
  return sum_of<double>(pids, one_cpu_seconds);
}

double waiting_seconds_of(const std::vector<pid_t>& pids) {
  return sum_of<double>(pids, one_waiting_seconds);
}

double own_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // `tv_usec` is in microseconds.
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double load_average() {
  std::ifstream in("/proc/loadavg");
  double one = -1;
  in >> one;
  return one;
}

}  // namespace zopiru::load
