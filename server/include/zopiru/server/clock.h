// The server's clock: milliseconds since 1970 (UTC), read at every use. Sessions, one-time
// codes and rate windows all read the same clock, so that a test that moves it moves them all.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace zopiru::server {

using Clock = std::function<int64_t()>;

// The system's clock.
Clock system_clock();

// For tests only: reads `file` (decimal milliseconds since 1970) at every reading, and the
// system's clock while the file is missing, empty or unreadable.
Clock file_clock(std::string file);

}  // namespace zopiru::server
