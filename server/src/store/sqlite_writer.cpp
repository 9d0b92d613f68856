#include "sqlite_writer.h"

#include <chrono>
#include <utility>

namespace zopiru::server::sqlite_backend {

namespace {

// How long the writer waits for callers to come back before it commits fewer of them than
// last time. Callers that a commit has just answered (a pool of workers, each with its next
// call) come back within microseconds, but after the thread has taken the few that were
// quicker: without a wait, commits alternate between many calls and a few. A wait shorter
// than a disk's flush keeps them together.
constexpr auto kGatherWait = std::chrono::milliseconds(1);

constexpr const char kBeginBatch[] = "BEGIN IMMEDIATE";
constexpr const char kCommitBatch[] = "COMMIT";
constexpr const char kRollbackBatch[] = "ROLLBACK";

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
      if (queue_.size() < last_batch_) {
        wake_.wait_for(lock, kGatherWait,
                       [this] { return stopping_ || queue_.size() >= last_batch_; });
      }
      while (!queue_.empty() && batch.size() < batch_max_) {
        batch.push_back(queue_.front());
        queue_.pop_front();
      }
    }
    last_batch_ = batch.size();
    run_batch(std::move(batch));
  }
}

void Writer::run_batch(std::vector<WriteJob*> batch) {
  // Each round answers at least one job, so this ends.
  while (!batch.empty()) batch = try_batch(batch);
}

std::vector<WriteJob*> Writer::try_batch(const std::vector<WriteJob*>& jobs) {
  sql::Db& db = connection_.db();
  if (auto began = connection_.run(kBeginBatch); !began) {
    for (WriteJob* job : jobs) answer(*job, &began.error());
    return {};
  }
  std::vector<WriteJob*> done;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    WriteJob& job = *jobs[i];
    const int64_t before = db.total_changes();
    const bool succeeded = job.run(connection_);
    const bool undone = !db.in_transaction();
    if (succeeded && !undone) {
      done.push_back(&job);
      continue;
    }
    // A failed job that wrote nothing leaves the others' writes as they are. One that wrote
    // part of its change, or after which SQLite undid the transaction itself, takes the batch
    // down with it: the jobs before it run again, in a new transaction, without it.
    if (!succeeded && !undone && db.total_changes() == before) {
      answer(job, nullptr);
      continue;
    }
    if (!undone) (void)connection_.run(kRollbackBatch);
    const sql::Error ended = sql::Error::own("the transaction ended during the call");
    answer(job, succeeded ? &ended : nullptr);
    done.insert(done.end(), jobs.begin() + static_cast<std::ptrdiff_t>(i) + 1, jobs.end());
    return done;
  }
  auto committed = connection_.run(kCommitBatch);
  // A failed COMMIT may leave the transaction open; nothing of it is kept.
  if (!committed && db.in_transaction()) (void)connection_.run(kRollbackBatch);
  for (WriteJob* job : done) answer(*job, committed ? nullptr : &committed.error());
  return {};
}

void Writer::answer(WriteJob& job, const sql::Error* failure) {
  job.settle(failure);
  job.answered.release();
}

}  // namespace zopiru::server::sqlite_backend
