// The store's one writer: a thread that owns the connection that writes, and commits the
// changes of many callers together (a group commit).
//
// A caller submits a job and waits. The thread takes every job waiting (up to a bound), runs
// them one after the other in one transaction, and commits once: one flush of the disk answers
// them all. Each job stays all or nothing:
//   - a job that fails before it wrote anything (a check, or a statement that SQLite undid
//     whole) is answered at once with its error, and the others go on;
//   - a job that fails after it wrote part of its change, or after which SQLite undid the
//     transaction itself (a full disk, an I/O error), is answered with its error and takes the
//     transaction down with it: the jobs before it run again, from the same state, in a new
//     transaction without it.
// So no job needs a savepoint of its own. Those that succeed are answered only after the
// commit, with their result, or with the commit's error: no caller hears of a change that is
// not on the disk.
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
  // Runs the job's statements inside the batch's transaction: false when it failed. It may
  // run again, from the same state, if its batch is undone.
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
  // commit, or gives back those to run again when the transaction was undone.
  std::vector<WriteJob*> try_batch(const std::vector<WriteJob*>& jobs);
  static void answer(WriteJob& job, const sql::Error* failure);

  Connection connection_;
  const std::size_t batch_max_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<WriteJob*> queue_;
  bool stopping_ = false;
  std::size_t last_batch_ = 0;  // the writer thread's own
  std::thread thread_;
};

}  // namespace zopiru::server::sqlite_backend
