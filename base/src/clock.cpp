/*
 * Reads the system clock as time since the Unix epoch and truncates it to nanoseconds or seconds.
 */
#include "zopiru/base/clock.h"

#include <chrono>

namespace zopiru::base {
namespace {

template <class Unit>
int64_t since_epoch() {
  auto t = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives a negative count, which is clamped to 0.
  if (t.count() < 0) return 0;
  // duration_cast truncates toward zero, so 1.9 s reads as 1 second.
  return std::chrono::duration_cast<Unit>(t).count();
}

}  // namespace

int64_t now_nanos() { return since_epoch<std::chrono::nanoseconds>(); }
int64_t now_seconds() { return since_epoch<std::chrono::seconds>(); }

}  // namespace zopiru::base
