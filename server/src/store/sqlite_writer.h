// The store's one writer: a thread that owns the connection that writes, and commits the
// changes of many callers together (a group commit).
//
// A caller submits a job and waits. The thread takes every job waiting (up to a bound), opens
// one transaction, runs each job in a savepoint of its own, and commits once: one flush of the
// disk answers them all. A job that fails has its savepoint undone, which leaves the others'
// writes in place, and is answered at once with its error. Those that succeeded are answered
// only after the commit, with their result, or with the commit's error if it failed: no caller
// hears of a change that is not on the disk.
//
// SQLite itself ends a transaction after some failures (a full disk, an I/O error): when a job
// fails so, the jobs of the batch that had succeeded are run again in a new transaction.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <semaphore>
#include <thread>
#include <vector>

#include "sqlite_connection.h"

namespace zopiru::server::sqlite_backend {

class WriteJob {
 public:
  // Runs the job's statements inside the batch's transaction: false when it failed (its
  // writes are then undone). It may run again, from the same state, if its batch is undone.
  virtual bool run(Connection& connection) = 0;
  // Settles the job's answer: `failure` when its writes did not reach the disk.
  virtual void settle(const sql::Error* failure) = 0;

  // Released once the job is answered; the job may be gone right after.
  std::binary_semaphore answered{0};

 protected:
  ~WriteJob() = default;
};

// A job that runs `body(connection)`, which answers a sql::Result<T>.
template <class T, class Body>
class TypedJob final : public WriteJob {
 public:
  explicit TypedJob(Body& body) : body_(body) {}

  bool run(Connection& connection) override {
    result_.emplace(body_(connection));
    return result_->has_value();
  }
  void settle(const sql::Error* failure) override {
    if (failure != nullptr && (!result_ || result_->has_value())) {
      result_.emplace(base::unexpected(*failure));
    }
  }
  sql::Result<T> take() && { return std::move(*result_); }

 private:
  Body& body_;
  std::optional<sql::Result<T>> result_;
};

class Writer {
 public:
  // Starts the thread. `batch_max` bounds the jobs of one transaction (and so the wait of the
  // first of them).
  Writer(Connection connection, std::size_t batch_max);
  // Answers every job submitted, then stops the thread.
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Runs `job` and returns once it is answered.
  void submit(WriteJob& job);

 private:
  void loop();
  void run_batch(std::vector<WriteJob*> batch);
  // Runs the jobs in one transaction; answers those that fail. Answers the rest after the
  // commit, or gives back those to run again when SQLite undid the transaction.
  std::vector<WriteJob*> try_batch(const std::vector<WriteJob*>& jobs);
  static void answer(WriteJob& job, const sql::Error* failure);

  Connection connection_;
  const std::size_t batch_max_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<WriteJob*> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace zopiru::server::sqlite_backend
