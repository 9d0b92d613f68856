// The connections that serve the store's calls, each lent to one call at a time. The pool
// opens them as calls need them, up to its size, and opens again in place of one that broke:
// a connection that failed, or that the server closed while it was idle, is never lent again.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "pg_connection.h"

namespace zopiru::server::postgres_backend {

class Pool {
 public:
  // Connections of `access` to `conninfo`, `size` at most; `opened` are open already.
  Pool(std::string conninfo, Access access, int size, int connect_timeout_seconds,
       std::vector<Connection> opened);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A connection, back in the pool when dropped: its transaction ended if a failed call left
  // one open, or closed if it cannot be used again.
  class Lease {
   public:
    Lease(Pool& pool, std::unique_ptr<Connection> connection)
        : pool_(&pool), connection_(std::move(connection)) {}
    Lease(Lease&& other) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (connection_) pool_->give_back(std::move(connection_));
    }
    Connection& operator*() const { return *connection_; }

   private:
    Pool* pool_;
    std::unique_ptr<Connection> connection_;
  };

  // Waits while every connection is lent and the pool is full; fails when a new connection
  // cannot be made.
  Result<Lease> take();

 private:
  void give_back(std::unique_ptr<Connection> connection);

  const std::string conninfo_;
  const Access access_;
  const int size_;
  const int connect_timeout_;
  std::mutex mutex_;
  std::condition_variable returned_;
  std::vector<std::unique_ptr<Connection>> idle_;
  int open_ = 0;  // idle and lent
};

}  // namespace zopiru::server::postgres_backend
