#include "sqlite_writer.h"

#include <utility>

namespace zopiru::server::sqlite_backend {

namespace {

constexpr const char kBeginBatch[] = "BEGIN IMMEDIATE";
constexpr const char kCommitBatch[] = "COMMIT";
constexpr const char kRollbackBatch[] = "ROLLBACK";
constexpr const char kJobSavepoint[] = "SAVEPOINT job";
constexpr const char kJobRelease[] = "RELEASE job";
constexpr const char kJobUndo[] = "ROLLBACK TO job";

}  // namespace

Writer::Writer(Connection connection, std::size_t batch_max)
    : connection_(std::move(connection)),
      batch_max_(batch_max),
      thread_([this] { loop(); }) {}

Writer::~Writer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void Writer::submit(WriteJob& job) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(&job);
  }
  wake_.notify_one();
  job.answered.acquire();
}

void Writer::loop() {
  for (;;) {
    std::vector<WriteJob*> batch;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      while (!queue_.empty() && batch.size() < batch_max_) {
        batch.push_back(queue_.front());
        queue_.pop_front();
      }
    }
    run_batch(std::move(batch));
  }
}

void Writer::run_batch(std::vector<WriteJob*> batch) {
  // Each round answers at least one job, so this ends.
  while (!batch.empty()) batch = try_batch(batch);
}

std::vector<WriteJob*> Writer::try_batch(const std::vector<WriteJob*>& jobs) {
  if (auto began = connection_.run(kBeginBatch); !began) {
    for (WriteJob* job : jobs) answer(*job, &began.error());
    return {};
  }
  std::vector<WriteJob*> done;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    WriteJob& job = *jobs[i];
    std::optional<sql::Error> failure;  // the writer's own, around the job
    if (auto saved = connection_.run(kJobSavepoint); !saved) {
      failure = std::move(saved).error();
    } else if (job.run(connection_)) {
      auto released = connection_.run(kJobRelease);
      if (released) {
        done.push_back(&job);
        continue;
      }
      failure = std::move(released).error();
    }
    if (!connection_.db().in_transaction()) {
      // SQLite undid the whole transaction: the jobs before this one run again in a new one.
      answer(job, failure ? &*failure : nullptr);
      done.insert(done.end(), jobs.begin() + static_cast<std::ptrdiff_t>(i) + 1, jobs.end());
      return done;
    }
    (void)connection_.run(kJobUndo);
    (void)connection_.run(kJobRelease);
    answer(job, failure ? &*failure : nullptr);
  }
  auto committed = connection_.run(kCommitBatch);
  // A failed COMMIT may leave the transaction open; nothing of it is kept.
  if (!committed && connection_.db().in_transaction()) (void)connection_.run(kRollbackBatch);
  for (WriteJob* job : done) answer(*job, committed ? nullptr : &committed.error());
  return {};
}

void Writer::answer(WriteJob& job, const sql::Error* failure) {
  job.settle(failure);
  job.answered.release();
}

}  // namespace zopiru::server::sqlite_backend
