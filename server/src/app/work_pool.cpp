/*
 * Runs posted jobs on a fixed set of threads that share one queue guarded by mutex_. stop lets the
 * threads finish every queued job, including jobs queued by running jobs, before they end and are
 * joined. A Strand queues its own jobs and keeps at most one drain job in the pool, so its jobs
 * run one at a time, in order, on any of the threads.
 */
#include "zopiru/server/work_pool.h"

#include <algorithm>

namespace zopiru::server {

WorkPool::WorkPool(unsigned threads, std::size_t max_waiting) : max_waiting_(max_waiting) {
  // At least one thread, so posted work always has a thread to run it.
  threads = std::max(threads, 1u);
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

WorkPool::~WorkPool() {
  stop();
}

bool WorkPool::try_post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    // Only try_post is bounded by max_waiting_, and only it is refused once stopping starts.
    if (stopping_ || jobs_.size() >= max_waiting_) return false;
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
  return true;
}

void WorkPool::post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    // post still queues while stopping, so a running job can queue its follow-up; jobs are dropped
    // only once stop has finished.
    if (stopped_) return;
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void WorkPool::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& thread : threads_) thread.join();
  // Anything posted after the last thread left is dropped here, and stopped_ makes later post
  // calls drop theirs.
  std::lock_guard lock(mutex_);
  stopped_ = true;
  jobs_.clear();
}

std::size_t WorkPool::waiting() const {
  std::lock_guard lock(mutex_);
  return jobs_.size();
}

void WorkPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return !jobs_.empty() || (stopping_ && running_ == 0); });
    if (jobs_.empty()) {
      // Stopping, and no job runs that could queue another: every thread may end.
      wake_.notify_all();
      return;
    }
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    ++running_;
    lock.unlock();
    job();
    // The job's captures are destroyed here, before relocking: a destructor that posts would
    // otherwise wait on the mutex this thread holds.
    job = nullptr;
    lock.lock();
    --running_;
    if (stopping_ && running_ == 0 && jobs_.empty()) wake_.notify_all();
  }
}

struct Strand::State {
  explicit State(WorkPool& p) : pool(p) {}
  WorkPool& pool;
  mutable std::mutex mutex;
  std::deque<std::function<void()>> jobs;
  bool scheduled = false;
};

Strand::Strand(WorkPool& pool) : state_(std::make_shared<State>(pool)) {}

void Strand::post(std::function<void()> job) {
  bool schedule = false;
  {
    std::lock_guard lock(state_->mutex);
    state_->jobs.push_back(std::move(job));
    // Only the post that finds the strand idle schedules a drain.
    schedule = !state_->scheduled;
    state_->scheduled = true;
  }
  if (schedule) state_->pool.post([state = state_] { drain(state); });
}

void Strand::drain(const std::shared_ptr<State>& state) {
  // A few jobs, then the strand goes to the back of the pool's queue: one busy socket does not
  // keep a thread from the others.
  for (int done = 0; done < 16; ++done) {
    std::function<void()> job;
    {
      std::lock_guard lock(state->mutex);
      if (state->jobs.empty()) {
        // Cleared under the same mutex that post checks, so a job added meanwhile is either taken
        // here or schedules a new drain.
        state->scheduled = false;
        return;
      }
      job = std::move(state->jobs.front());
      state->jobs.pop_front();
    }
    job();
  }
  // Capturing the shared state keeps it alive in the pool's queue even after the Strand itself is
  // gone.
  state->pool.post([state] { drain(state); });
}

}  // namespace zopiru::server
