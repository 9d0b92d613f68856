// What the store's tests share: a call that must succeed, a person to sign up, records as
// values that compare and print, and threads started together.
#pragma once

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <vector>

#include "zopiru/server/store.h"

namespace store_testing {

using namespace zopiru::server;

// The value of a call that must succeed; a failure ends the test with the store's message.
template <class T>
T must(StoreResult<T>&& result) {
  if (!result) throw std::runtime_error("store call failed: " + result.error().message);
  if constexpr (!std::is_void_v<T>) return std::move(result).value();
}

inline User person(const std::string& name) {
  User user;
  user.profile.username = name;
  user.profile.display_name = "Pseudo de " + name;
  user.profile.personal_message = "Message de " + name;
  user.password_hash = "scrypt$16384$8$1$c2Fs$" + name;
  user.recovery_hash = "scrypt$16384$8$1$c2Vs$" + name;
  user.created = 1'700'000'000'000;
  return user;
}

// A record's fields as one value, for comparisons that print what differs.
inline auto fields(const Profile& p) {
  return std::make_tuple(p.username, p.display_name, p.personal_message, p.avatar.kind, p.avatar.id,
                  p.avatar.type);
}
inline auto fields(const Totp& t) {
  return std::make_tuple(t.key, t.enabled, t.used_step, t.failures, t.paused_until);
}

inline std::vector<std::string> sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

inline std::vector<int64_t> ids_of(const std::vector<Waiting>& waiting) {
  std::vector<int64_t> ids;
  for (const Waiting& w : waiting) ids.push_back(w.id);
  return ids;
}

// Runs `body(i)` on `n` threads at once, started together.
template <class Body>
void at_once(int n, Body body) {
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < n) std::this_thread::yield();
      body(i);
    });
  }
  for (std::thread& t : threads) t.join();
}

}  // namespace store_testing
