/*
 * Two sources of the current time in milliseconds since the epoch: the system clock, and a file
 * read on every call whose text, less trailing spaces and line ends, must be one whole number; a
 * missing, empty or malformed file falls back to the system clock.
 */
#include "zopiru/server/clock.h"

#include <charconv>
#include <chrono>
#include <fstream>
#include <iterator>

namespace zopiru::server {

Clock system_clock() {
  return [] {
    using namespace std::chrono;
    return static_cast<int64_t>(
        duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
  };
}

Clock file_clock(std::string file) {
  return [file = std::move(file), real = system_clock()] {
    std::ifstream in(file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
      text.pop_back();
    }
    int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return real();
    return value;
  };
}

}  // namespace zopiru::server
