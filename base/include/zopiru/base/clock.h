// The wall clock, as the stored rows and the protocol's lifetimes count it.
#pragma once

#include <cstdint>

namespace zopiru::base {

// Time since 1970-01-01 00:00 UTC; 0 when the clock is set before it.
int64_t now_nanos();
int64_t now_seconds();

}  // namespace zopiru::base
