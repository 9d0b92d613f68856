// HTTP GET over libcurl, the way the updater asks its servers: the caller's Accept header and
// user agent and nothing else; no proxy chosen by the program; certificates checked against the
// system's trust store; http and https only, and redirects followed within them, except that a
// transfer once on https never leaves it. A connection that is not made, or a transfer that
// stalls, ends; the caller may add an overall deadline and a least average pace, which a
// server trickling just above the stall rule cannot outlast. Blocking: call it off the main
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zopiru/base/expected.h"

namespace zopiru::updates {

struct HttpResponse {
  long status = 0;
  std::string body;  // empty unless the status is 2xx
};

inline constexpr std::string_view kLeftHttps = "redirect from https to http refused";

struct HttpOptions {
  // A body beyond this fails the transfer as soon as it is announced or reached; none: only
  // memory bounds it.
  std::optional<size_t> max_body = std::nullopt;
  // Name resolution, TCP and TLS: a reachable server on the slowest line answers well within
  // this; the library's own default is five minutes.
  long connect_seconds = 30;
  // A transfer moving fewer than `low_speed_bytes` a second on average for `low_speed_seconds`
  // has stopped, or is held open on purpose: any line that can carry an update moves thousands
  // of bytes a second, and a minute rides out a stall of the network.
  long low_speed_bytes = 10;
  long low_speed_seconds = 60;
  // The whole transfer, connection included, ends after this; none: no overall limit.
  std::optional<long> deadline_seconds = std::nullopt;
  // A transfer may take `grace_seconds` plus one second for every `bytes_per_second` it has
  // received: a body of S bytes has grace + S / pace seconds, its deadline growing with its
  // size as it comes, so that a large body on a slow line finishes and a trickle does not
  // last. None: no such rule.
  struct Pace {
    long bytes_per_second;
    long grace_seconds;
  };
  std::optional<Pace> least_pace = std::nullopt;
  // A certificate file trusted instead of the system's store; none outside tests.
  std::optional<std::string> ca_file = std::nullopt;
};

// Answers the final status, with the whole body when it is 2xx (the body of any other status
// is not read). Fails with libcurl's text when no answer came (no connection, TLS refused,
// transfer cut short, stalled or past its deadline, a scheme other than http and https), with
// kLeftHttps, with body_too_large(max_body) when the body is larger, with too_slow_text() when
// it fell behind its pace, or when the body does not fit in memory.
base::Expected<HttpResponse, std::string> http_get(const std::string& url, std::string_view accept,
                                                  const std::string& user_agent,
                                                  const HttpOptions& options = {});

// "the response body is larger than N bytes".
std::string body_too_large(size_t max_body);

// "the transfer is too slow: N bytes in S s".
std::string too_slow_text(uint64_t received, long seconds);

// "404 Not Found": the code and its standard reason phrase (the code alone when it has none).
std::string status_text(long status);

}  // namespace zopiru::updates
