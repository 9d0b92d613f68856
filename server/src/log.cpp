#include "zopiru/server/log.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace zopiru::server {
namespace {

std::mutex& guard() {
  static std::mutex m;
  return m;
}

std::function<void(std::string_view)>& sink() {
  static std::function<void(std::string_view)> s;
  return s;
}

std::string stamp() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t seconds = system_clock::to_time_t(now);
  const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[64];  // room for any int the compiler imagines in a field
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(millis));
  return text;
}

}  // namespace

void log_line(std::string_view text) {
  std::string line = stamp();
  line += ' ';
  // One event, one line: a line break inside a text (a name cannot hold one, but an error from
  // a library might) would let a line pass for another.
  for (char c : text) line += (c == '\n' || c == '\r') ? ' ' : c;
  line += '\n';
  std::lock_guard lock(guard());
  if (sink()) {
    sink()(std::string_view(line).substr(0, line.size() - 1));
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

LogCapture::LogCapture(std::function<void(std::string_view)> s) {
  std::lock_guard lock(guard());
  sink() = std::move(s);
}

LogCapture::~LogCapture() {
  std::lock_guard lock(guard());
  sink() = nullptr;
}

}  // namespace zopiru::server
