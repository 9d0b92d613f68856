// The asynchronous run time: a few task threads for the commands that answer later, and a
// blocking pool in which every job, running or waiting for a lock, has a thread of its own.
// Tasks must not block; a job may. A job's outcome comes back as a task.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace zopiru::shell {

// How a blocking job ended: its value, or, when it was abandoned by an exception, the run
// time's text describing the failed task.
template <class T>
struct JobOutcome {
  std::optional<T> value;
  std::string failure;
};

// The run time's description of a job abandoned by `error` (an exception, or null).
std::string task_failure_text(const std::exception_ptr& error);

class Runtime {
 public:
  // `task_threads` 0: as many as the machine has cores, at least two.
  explicit Runtime(unsigned task_threads = 0);
  // Waits for every task and job, including those they start meanwhile.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `task` on a task thread.
  void spawn(std::function<void()> task);

  // Runs `job` on a blocking-pool thread, then `then` on a task thread with its outcome.
  template <class T>
  void spawn_blocking(std::function<T()> job, std::function<void(JobOutcome<T>)> then) {
    submit_blocking([this, job = std::move(job), then = std::move(then)]() mutable {
      JobOutcome<T> out;
      try {
        out.value.emplace(job());
      } catch (...) {
        out.failure = task_failure_text(std::current_exception());
      }
      spawn([then = std::move(then), out = std::move(out)]() mutable { then(std::move(out)); });
    });
  }

 private:
  void submit_blocking(std::function<void()> job);

  struct Pools;
  std::unique_ptr<Pools> pools_;
};

}  // namespace zopiru::shell
