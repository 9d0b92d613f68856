// One network thread: its event loop, the connections it serves, and what they share on it.
// Everything here is used on the worker's own thread only, except `context()` (to post to it).
#pragma once

#include <array>
#include <chrono>
#include <ctime>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "zopiru/server/transport.h"

namespace zopiru::server::net {

namespace asio = boost::asio;

// A connection as its worker knows it: enough to end it when the transport stops.
class Tracked {
 public:
  // Stopping: an HTTP connection ends at once, a WebSocket closes with 1001.
  virtual void shut_down() = 0;
  // The loop will not run again (the transport is going): let go of what the application gave,
  // calling nothing.
  virtual void abandon() = 0;

 protected:
  ~Tracked() = default;

 private:
  friend class Worker;
  Tracked* prev_ = nullptr;
  Tracked* next_ = nullptr;
};

class Worker : public std::enable_shared_from_this<Worker> {
 public:
  Worker(Application& application, const TransportWaits& waits, bool behind_proxy);
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  asio::io_context& context() { return context_; }
  Application& application() { return application_; }
  const TransportWaits& waits() const { return waits_; }
  // Whether a loopback peer's X-Forwarded-For names the client (TransportOptions::behind_proxy).
  bool behind_proxy() const { return behind_proxy_; }

  // Bytes read on this thread land here first: a connection keeps only what it cannot use yet,
  // so an idle one holds no read buffer at all.
  std::span<char> scratch() { return scratch_; }

  // Connections register while they live, so that `shut_down_all` reaches them.
  void track(Tracked& connection);
  void untrack(Tracked& connection);

  // Ends every connection (see Tracked::shut_down) and lets the loop return once they are gone;
  // the ones that linger past their own close wait are cut when `closing` (plus a margin) ends.
  void shut_down_all();
  bool stopping() const { return stopping_; }
  // After the loop has returned for good: every connection still here abandons its own.
  void abandon_all();

  // The Date header's value, formatted again once a second at most.
  std::string_view http_date();

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::steady_timer stop_timer_;
  Application& application_;
  TransportWaits waits_;
  bool behind_proxy_;
  Tracked* first_ = nullptr;
  bool stopping_ = false;
  std::time_t date_second_ = 0;
  std::string date_;
  std::array<char, 64 * 1024> scratch_;
};

}  // namespace zopiru::server::net
