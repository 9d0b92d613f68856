// The connections that serve reads, each lent to one call at a time. In WAL mode a reader
// sees the last commit and never waits for the writer, nor the writer for it.
#pragma once

#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "sqlite_connection.h"

namespace zopiru::server::sqlite_backend {

class ReaderPool {
 public:
  explicit ReaderPool(std::vector<Connection> connections);
  ReaderPool(const ReaderPool&) = delete;
  ReaderPool& operator=(const ReaderPool&) = delete;

  // A connection, back in the pool when dropped.
  class Lease {
   public:
    Lease(ReaderPool& pool, Connection& connection) : pool_(&pool), connection_(&connection) {}
    Lease(Lease&& other) noexcept
        : pool_(std::exchange(other.pool_, nullptr)), connection_(other.connection_) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (pool_ != nullptr) pool_->give_back(*connection_);
    }
    Connection& operator*() const { return *connection_; }

   private:
    ReaderPool* pool_;
    Connection* connection_;
  };

  // Waits while every connection is lent.
  Lease take();

 private:
  void give_back(Connection& connection);

  std::vector<Connection> connections_;
  std::mutex mutex_;
  std::condition_variable returned_;
  std::vector<Connection*> idle_;
};

}  // namespace zopiru::server::sqlite_backend
