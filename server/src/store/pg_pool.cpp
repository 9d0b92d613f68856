/*
 * Lends connections from a stack of idle ones under one mutex, with open_ counting every
 * connection idle or lent so it never passes size_. take waits on returned_ until one is idle or
 * there is room, checks the idle one outside the lock, and opens a new one after reserving its
 * slot; give_back settles a returned connection and either stacks it or frees its slot, then wakes
 * one waiter.
 */
#include "pg_pool.h"

namespace zopiru::server::postgres_backend {

Pool::Pool(std::string conninfo, Access access, int size, int connect_timeout_seconds,
           std::vector<Connection> opened)
    : conninfo_(std::move(conninfo)),
      access_(access),
      size_(size),
      connect_timeout_(connect_timeout_seconds) {
  for (Connection& connection : opened) {
    idle_.push_back(std::make_unique<Connection>(std::move(connection)));
  }
  open_ = static_cast<int>(idle_.size());
}

Result<Pool::Lease> Pool::take() {
  std::unique_lock lock(mutex_);
  for (;;) {
    returned_.wait(lock, [this] { return !idle_.empty() || open_ < size_; });
    if (idle_.empty()) break;
    // The one used last: the most likely to be warm.
    std::unique_ptr<Connection> connection = std::move(idle_.back());
    idle_.pop_back();
    lock.unlock();
    if (connection->usable()) return Lease(*this, std::move(connection));
    connection.reset();
    lock.lock();
    // The broken connection's slot is freed; the loop then waits again, and finds room at once if
    // the stack has emptied.
    --open_;
  }
  // Room for one more: made without holding the lock, since connecting waits on the network.
  ++open_;
  lock.unlock();
  auto made = Connection::open(conninfo_, access_, connect_timeout_);
  if (!made) {
    {
      std::lock_guard relock(mutex_);
      --open_;
    }
    // The slot this failed open reserved is free again, so a caller waiting on a full pool may now
    // try to open one.
    returned_.notify_one();
    return base::unexpected(std::move(made).error());
  }
  return Lease(*this, std::make_unique<Connection>(std::move(made).value()));
}

void Pool::give_back(std::unique_ptr<Connection> connection) {
  const bool keep = connection->settle();
  if (!keep) connection.reset();
  {
    std::lock_guard lock(mutex_);
    if (keep) {
      idle_.push_back(std::move(connection));
    } else {
      --open_;
    }
  }
  returned_.notify_one();
}

}  // namespace zopiru::server::postgres_backend
