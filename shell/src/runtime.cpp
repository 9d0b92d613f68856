#include "zopiru/shell/runtime.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace zopiru::shell {

namespace {

// Blocking threads beyond this many leave their jobs queued until one is free.
constexpr size_t kMaxBlockingThreads = 512;
// An idle blocking thread waits this long for another job before it ends.
constexpr auto kBlockingKeepAlive = std::chrono::seconds(10);

}  // namespace

std::string task_failure_text(const std::exception_ptr& error) {
  std::string text = "tâche abandonnée";
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    text += std::string(" : ") + e.what();
  } catch (...) {
  }
  return text;
}

// One lock guards both queues and the count of unfinished work. A job counts as unfinished
// until the task it hands its outcome to is queued, so the count never drops to zero while
// work is still on its way from one pool to the other.
struct Runtime::Pools {
  std::mutex mutex;
  std::condition_variable task_ready;
  std::condition_variable job_ready;
  std::condition_variable all_done;
  std::deque<std::function<void()>> tasks;
  std::deque<std::function<void()>> jobs;
  std::vector<std::thread> task_threads;
  size_t blocking_threads = 0;
  size_t idle_blocking = 0;
  size_t unfinished = 0;
  bool stopping = false;

  void finish_one(std::unique_lock<std::mutex>&) {
    if (--unfinished == 0) all_done.notify_all();
  }

  void task_loop() {
    std::unique_lock lock(mutex);
    for (;;) {
      task_ready.wait(lock, [&] { return stopping || !tasks.empty(); });
      if (tasks.empty()) return;
      auto task = std::move(tasks.front());
      tasks.pop_front();
      lock.unlock();
      try {
        task();
      } catch (...) {
        // A task answers its caller itself; an exception here has nobody left to tell.
      }
      task = nullptr;
      lock.lock();
      finish_one(lock);
    }
  }

  void blocking_loop(std::function<void()> job) {
    for (;;) {
      job();
      job = nullptr;
      std::unique_lock lock(mutex);
      finish_one(lock);
      ++idle_blocking;
      const bool got = job_ready.wait_for(lock, kBlockingKeepAlive,
                                          [&] { return stopping || !jobs.empty(); });
      --idle_blocking;
      if (!got || jobs.empty()) {
        --blocking_threads;
        all_done.notify_all();
        return;
      }
      job = std::move(jobs.front());
      jobs.pop_front();
    }
  }
};

Runtime::Runtime(unsigned task_threads) : pools_(std::make_unique<Pools>()) {
  if (task_threads == 0) task_threads = std::max(2u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < task_threads; ++i) {
    pools_->task_threads.emplace_back([p = pools_.get()] { p->task_loop(); });
  }
}

Runtime::~Runtime() {
  Pools& p = *pools_;
  {
    std::unique_lock lock(p.mutex);
    p.all_done.wait(lock, [&] { return p.unfinished == 0; });
    p.stopping = true;
  }
  p.task_ready.notify_all();
  p.job_ready.notify_all();
  for (auto& t : p.task_threads) t.join();
  std::unique_lock lock(p.mutex);
  p.all_done.wait(lock, [&] { return p.blocking_threads == 0; });
}

void Runtime::spawn(std::function<void()> task) {
  {
    std::lock_guard lock(pools_->mutex);
    ++pools_->unfinished;
    pools_->tasks.push_back(std::move(task));
  }
  pools_->task_ready.notify_one();
}

void Runtime::submit_blocking(std::function<void()> job) {
  Pools& p = *pools_;
  std::unique_lock lock(p.mutex);
  ++p.unfinished;
  // Each job gets a thread now: a free one, or a new one while under the cap.
  if (p.idle_blocking > p.jobs.size() || p.blocking_threads >= kMaxBlockingThreads) {
    p.jobs.push_back(std::move(job));
    lock.unlock();
    p.job_ready.notify_one();
    return;
  }
  ++p.blocking_threads;
  lock.unlock();
  try {
    std::thread([&p, job = std::move(job)]() mutable { p.blocking_loop(std::move(job)); }).detach();
  } catch (...) {
    // No thread for it: the job is dropped, and with it the answer it owed (its caller's
    // Responder then reports that no answer came).
    lock.lock();
    --p.blocking_threads;
    p.finish_one(lock);
    throw;
  }
}

}  // namespace zopiru::shell
