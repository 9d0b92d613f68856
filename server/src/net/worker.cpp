#include "worker.h"

#include <cstdio>
#include <vector>

namespace zopiru::server::net {

// One thread runs each loop: the hint lets it skip locks for work it posts to itself.
Worker::Worker(Application& application, const TransportWaits& waits, bool behind_proxy)
    : context_(1),
      work_(context_.get_executor()),
      stop_timer_(context_),
      application_(application),
      waits_(waits),
      behind_proxy_(behind_proxy) {}

void Worker::track(Tracked& connection) {
  connection.prev_ = nullptr;
  connection.next_ = first_;
  if (first_) first_->prev_ = &connection;
  first_ = &connection;
}

void Worker::untrack(Tracked& connection) {
  if (connection.prev_) {
    connection.prev_->next_ = connection.next_;
  } else if (first_ == &connection) {
    first_ = connection.next_;
  } else {
    return;  // not tracked (any more)
  }
  if (connection.next_) connection.next_->prev_ = connection.prev_;
  connection.prev_ = connection.next_ = nullptr;
  if (stopping_ && !first_) stop_timer_.cancel();
}

void Worker::shut_down_all() {
  if (stopping_) return;
  stopping_ = true;
  work_.reset();
  // Shutting one down may untrack it (and, through the application, others): walk a copy.
  std::vector<Tracked*> all;
  for (Tracked* t = first_; t; t = t->next_) all.push_back(t);
  for (Tracked* t : all) t->shut_down();
  if (!first_) return;
  // Each connection bounds its own end; this only backs those bounds.
  stop_timer_.expires_after(waits_.closing + std::chrono::milliseconds(500));
  stop_timer_.async_wait([this](const boost::system::error_code& ec) {
    if (!ec) context_.stop();
  });
}

void Worker::abandon_all() {
  for (Tracked* t = first_; t; t = t->next_) t->abandon();
}

std::string_view Worker::http_date() {
  const std::time_t now = std::time(nullptr);
  if (now != date_second_ || date_.empty()) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[40];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[utc.tm_wday],
                  utc.tm_mday, kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                  utc.tm_sec);
    date_ = text;
    date_second_ = now;
  }
  return date_;
}

}  // namespace zopiru::server::net
