/*
 * Lends read connections from a fixed set: take waits until one is idle and removes it, and a
 * Lease's destructor calls give_back, which returns it and wakes one waiter.
 */
#include "sqlite_readers.h"

namespace zopiru::server::sqlite_backend {

ReaderPool::ReaderPool(std::vector<Connection> connections)
    : connections_(std::move(connections)) {
  for (Connection& connection : connections_) idle_.push_back(&connection);
}

ReaderPool::Lease ReaderPool::take() {
  std::unique_lock lock(mutex_);
  returned_.wait(lock, [this] { return !idle_.empty(); });
  Connection* connection = idle_.back();
  idle_.pop_back();
  return Lease(*this, *connection);
}

void ReaderPool::give_back(Connection& connection) {
  {
    std::lock_guard lock(mutex_);
    idle_.push_back(&connection);
  }
  returned_.notify_one();
}

}  // namespace zopiru::server::sqlite_backend
