// Guessing brakes: counts of events (wrong passwords, sign-ups, wrong phrases) per key (an
// account's name, a client's address) in fixed windows, kept in memory by this instance, or, for
// instances that share a store that keeps them (`share_through`), in that store: the instances
// behind one address then brake together, as one server would. Should the store fail, the
// instance brakes with its own memory meanwhile.
//
// Each key's window opens at its first event and lasts the rule's window; past the rule's
// allowance within it, the key is refused until the window ends. The table of keys is bounded
// (limits::kRateKeysMax): windows that have ended are swept, and a new key that finds the table
// still full is refused, so a flood of keys costs the server no memory beyond the bound.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "zopiru/server/clock.h"
#include "zopiru/server/limits.h"
#include "zopiru/server/store.h"

namespace zopiru::server {

class RateLimiter {
 public:
  // `multiplier` scales the allowance (the loose limits of tests and trials).
  RateLimiter(limits::RateRule rule, int multiplier, Clock clock,
              std::size_t max_keys = limits::kRateKeysMax);

  // nullopt while `key` may go on; else how long until its window ends.
  std::optional<std::chrono::milliseconds> refused(std::string_view key);
  // Counts one event of `key`.
  void count(std::string_view key);
  // Both at once: refused, or counted.
  std::optional<std::chrono::milliseconds> take(std::string_view key);

  // From now on the windows are kept in `store` (which keeps_rate_windows()), under the brake's
  // name `brake`, unique among the brakes. Before any call.
  void share_through(Store& store, std::string brake);

  std::size_t keys() const;

 private:
  struct Window {
    int64_t ends = 0;
    int count = 0;
  };
  std::optional<std::chrono::milliseconds> refused_locked(std::string_view key, int64_t now);
  // The shared window's answer, or nullopt when the store failed (logged).
  std::optional<std::optional<std::chrono::milliseconds>> shared_refused(std::string_view key,
                                                                         int64_t now);
  bool count_locked(std::string_view key, int64_t now);
  void sweep(int64_t now);

  const int allowance_;
  const int64_t window_ms_;
  const std::size_t max_keys_;
  Clock clock_;
  Store* shared_ = nullptr;
  std::string brake_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Window> windows_;
};

// The key of a client's address: an IPv4 address as it is, an IPv6 one by its /64 network
// (one machine commonly holds a whole /64), an IPv4 address mapped into IPv6 as the IPv4 one.
std::string address_key(std::string_view peer);

}  // namespace zopiru::server
