// HTTP GET over libcurl, the way the updater asks its servers: the caller's Accept header and
// user agent and nothing else; no time limit and no proxy chosen by the program; certificates
// checked against the system's trust store; redirects followed, to http and https only.
// Blocking: call it off the main thread.
#pragma once

#include <string>
#include <string_view>

#include "zopiru/base/expected.h"

namespace zopiru::updates {

struct HttpResponse {
  long status = 0;
  std::string body;  // empty unless the status is 2xx
};

// Answers the final status, with the whole body when it is 2xx (the body of any other status
// is not read). Fails with libcurl's text when no answer came (no connection, TLS refused,
// transfer cut short) or the body does not fit in memory.
base::Expected<HttpResponse, std::string> http_get(const std::string& url, std::string_view accept,
                                                  const std::string& user_agent);

// "404 Not Found": the code and its standard reason phrase (the code alone when it has none).
std::string status_text(long status);

}  // namespace zopiru::updates
