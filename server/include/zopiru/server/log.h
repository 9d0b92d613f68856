// The server's log: one line per event on standard error, as an operator reads it — the time
// (UTC, to the millisecond), then the text. Lines from several threads never mix.
//
// What goes in: names of accounts, addresses, outcomes, counts. What never does: a password, a
// recovery phrase, a session token, a two-factor key or code, an envelope's payload. Callers
// pass only the former; nothing here can tell them apart.
#pragma once

#include <functional>
#include <string_view>

namespace zopiru::server {

void log_line(std::string_view text);

// Sends the lines elsewhere (a test's capture) until the returned guard is dropped.
class LogCapture {
 public:
  explicit LogCapture(std::function<void(std::string_view)> sink);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
};

}  // namespace zopiru::server
