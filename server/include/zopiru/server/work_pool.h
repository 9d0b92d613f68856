// Threads for the work that waits (a password hash, a store call), so that the network threads
// never do. A pool bounds what waits for it: past the bound a request is refused at once (the
// caller answers 503) rather than let the queue and its memory grow.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zopiru::server {

class WorkPool {
 public:
  // `threads` at least one.
  WorkPool(unsigned threads, std::size_t max_waiting);
  // Stops (see `stop`) and joins.
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // Queues `job` unless `max_waiting` jobs wait already, or the pool stops: false then, and the
  // job is dropped.
  bool try_post(std::function<void()> job);
  // Queues `job` whatever waits: for work already bounded elsewhere (a socket's or an
  // addressee's strand, at most one job each). Dropped only once the pool has stopped.
  void post(std::function<void()> job);

  // Runs every job queued, and those they queue in turn, then ends the threads. `try_post`
  // refuses from the start of the stop.
  void stop();

  std::size_t waiting() const;

 private:
  void work();

  const std::size_t max_waiting_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::size_t running_ = 0;
  bool stopping_ = false;
  bool stopped_ = false;
  std::vector<std::thread> threads_;
};

// Jobs run one at a time, in the order posted, on a pool's threads: what one socket's frames or
// one addressee's envelopes need in order. Copies share one queue.
class Strand {
 public:
  explicit Strand(WorkPool& pool);
  void post(std::function<void()> job);

 private:
  struct State;
  static void drain(const std::shared_ptr<State>& state);
  std::shared_ptr<State> state_;
};

}  // namespace zopiru::server
