// One timer per connection, for all of its deadlines. A deadline that moves later leaves the
// timer alone (the owner, woken early, asks again), so that a message or a request that ends in
// time costs no timer operation; only a deadline that comes sooner sets it again.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace zopiru::server::net {

using Clock = std::chrono::steady_clock;
inline constexpr Clock::time_point kNever = Clock::time_point::max();

class Wake {
 public:
  explicit Wake(boost::asio::io_context& context) : timer_(context) {}

  // Calls `owner->on_wake()` at `when` or later, or earlier if an earlier time is still set:
  // the owner checks what is due, then asks again for the next. kNever asks for nothing.
  template <class Owner>
  void at(Clock::time_point when, std::shared_ptr<Owner> owner) {
    if (when == kNever || (waiting_ && timer_.expiry() <= when)) return;
    timer_.expires_at(when);  // a wait still pending ends as cancelled, and is ignored
    waiting_ = true;
    timer_.async_wait([this, owner = std::move(owner)](const boost::system::error_code& ec) {
      if (ec == boost::asio::error::operation_aborted) return;
      waiting_ = false;
      owner->on_wake();
    });
  }

  // Stops waking the owner, and lets go of it.
  void cancel() {
    waiting_ = false;
    timer_.cancel();
  }

 private:
  boost::asio::steady_timer timer_;
  bool waiting_ = false;
};

}  // namespace zopiru::server::net
