/*
 * Counts events per key in fixed windows and allows the rule's allowance times the multiplier in
 * each window. Once share_through is called, counts live in the store's windows under the brake
 * name. A store error is logged, and the call falls back to the in-process map guarded by the
 * mutex. refused only checks, count only records, and take checks and records in one step. The
 * in-process map holds at most max_keys keys, and expired windows are swept when it is full.
 */
#include "zopiru/server/rate_limit.h"

#include <arpa/inet.h>

#include <cstdint>

#include <algorithm>
#include <array>
#include <cstdio>
#include <iterator>

#include "zopiru/server/log.h"

namespace zopiru::server {

RateLimiter::RateLimiter(limits::RateRule rule, int multiplier, Clock clock, std::size_t max_keys)
    : allowance_(rule.allowance * multiplier),
      window_ms_(rule.window.count()),
      max_keys_(max_keys),
      clock_(std::move(clock)) {}

void RateLimiter::share_through(Store& store, std::string brake) {
  shared_ = &store;
  brake_ = std::move(brake);
}

// An empty outer optional means the store failed. An empty inner optional means the key is
// allowed, and a value is the time left until the window ends.
std::optional<std::optional<std::chrono::milliseconds>> RateLimiter::shared_refused(
    std::string_view key, int64_t now) {
  auto window = shared_->rate_window(brake_, key, now);
  if (!window) {
    log_line("internal error: reading a rate window: " + window.error().message);
    return std::nullopt;
  }
  if (window->count >= allowance_) return std::chrono::milliseconds(window->ends - now);
  return std::optional<std::chrono::milliseconds>();
}

std::optional<std::chrono::milliseconds> RateLimiter::refused(std::string_view key) {
  const int64_t now = clock_();
  if (shared_) {
    if (auto answer = shared_refused(key, now)) return *answer;
  }
  std::lock_guard lock(mutex_);
  return refused_locked(key, now);
}

void RateLimiter::count(std::string_view key) {
  const int64_t now = clock_();
  if (shared_) {
    // The cap of INT64_MAX stands where take passes the allowance.
    auto counted = shared_->count_rate_event(brake_, key, now, window_ms_, INT64_MAX);
    if (counted) return;
    log_line("internal error: counting in a rate window: " + counted.error().message);
  }
  std::lock_guard lock(mutex_);
  count_locked(key, now);
}

std::optional<std::chrono::milliseconds> RateLimiter::take(std::string_view key) {
  const int64_t now = clock_();
  if (shared_) {
    auto counted = shared_->count_rate_event(brake_, key, now, window_ms_, allowance_);
    if (counted) {
      if (counted->counted) return std::nullopt;
      return std::chrono::milliseconds(counted->window.ends - now);
    }
    log_line("internal error: counting in a rate window: " + counted.error().message);
  }
  std::lock_guard lock(mutex_);
  if (auto wait = refused_locked(key, now)) return wait;
  // When the map is still full after a sweep, the key cannot be counted, so the caller is told to
  // wait a whole window.
  if (!count_locked(key, now)) return std::chrono::milliseconds(window_ms_);
  return std::nullopt;
}

std::size_t RateLimiter::keys() const {
  std::lock_guard lock(mutex_);
  return windows_.size();
}

std::optional<std::chrono::milliseconds> RateLimiter::refused_locked(std::string_view key,
                                                                     int64_t now) {
  auto it = windows_.find(std::string(key));
  if (it != windows_.end() && now < it->second.ends) {
    if (it->second.count >= allowance_) return std::chrono::milliseconds(it->second.ends - now);
    return std::nullopt;
  }
  // A key not in the map, when the map is full, is refused after a sweep fails to free room.
  if (it == windows_.end() && windows_.size() >= max_keys_) {
    sweep(now);
    if (windows_.size() >= max_keys_) return std::chrono::milliseconds(window_ms_);
  }
  return std::nullopt;
}

bool RateLimiter::count_locked(std::string_view key, int64_t now) {
  auto it = windows_.find(std::string(key));
  if (it == windows_.end()) {
    if (windows_.size() >= max_keys_) sweep(now);
    if (windows_.size() >= max_keys_) return false;
    it = windows_.emplace(std::string(key), Window{}).first;
  }
  // Example: with a 60000 ms window at now = 1000, an expired window restarts ending at 61000, and
  // this event makes its count 1.
  if (now >= it->second.ends) it->second = Window{now + window_ms_, 0};
  ++it->second.count;
  return true;
}

void RateLimiter::sweep(int64_t now) {
  for (auto it = windows_.begin(); it != windows_.end();) {
    it = now >= it->second.ends ? windows_.erase(it) : std::next(it);
  }
}

// IPv4 text is returned unchanged. An IPv4-mapped IPv6 address becomes its dotted IPv4 form, so
// both notations share one key. Any other IPv6 address is cut to its /64, so "2001:db8:1:2::5"
// gives "2001:0db8:0001:0002::/64".
std::string address_key(std::string_view peer) {
  const std::string text(peer);
  std::array<unsigned char, 16> bytes{};
  if (text.find(':') == std::string::npos ||
      inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) {
    return text;
  }
  static constexpr std::array<unsigned char, 12> kMapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(kMapped.begin(), kMapped.end(), bytes.begin())) {
    char v4[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, bytes.data() + 12, v4, sizeof v4) != nullptr) return v4;
  }
  char prefix[64];
  std::snprintf(prefix, sizeof prefix, "%02x%02x:%02x%02x:%02x%02x:%02x%02x::/64", bytes[0],
                bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7]);
  return prefix;
}

}  // namespace zopiru::server
