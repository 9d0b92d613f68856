/*
 * Runs one HTTP GET through libcurl with the updater's guards and returns the status and body. A
 * Transfer is shared by three callbacks. before_request refuses a step from https back to plain
 * http. on_data drops non-2xx bodies, stops bodies over max_body and collects the rest.
 * on_progress aborts a transfer that falls behind the least pace. Each callback only sets a flag
 * and aborts; http_get reads the flags after curl_easy_perform to choose the error.
 */
#include "zopiru/updates/http.h"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <new>

#include "zopiru/base/c_handle.h"

namespace zopiru::updates {

namespace {

using Curl = base::CHandle<CURL, curl_easy_cleanup>;
using Slist = base::CHandle<curl_slist, curl_slist_free_all>;

// An announced length beyond this is not trusted enough to reserve for it up front.
constexpr curl_off_t kMaxReserve = curl_off_t{1} << 30;

using Clock = std::chrono::steady_clock;

// Per-transfer state held on http_get's stack. The callbacks reach it through their user pointer,
// and it outlives curl_easy_perform.
struct Transfer {
  CURL* curl;
  std::string* body;
  std::optional<size_t> max_body;
  std::optional<HttpOptions::Pace> pace;
  Clock::time_point start = Clock::now();
  long slow_after = 0;        // when the pace was lost, in whole seconds (never 0)
  bool started = false;
  bool refused = false;       // status outside 2xx: the body is not wanted
  bool too_large = false;
  bool out_of_memory = false;
  bool on_https = false;      // some request of the transfer, redirects included, used https
  bool left_https = false;
};

bool is_success(long status) { return status >= 200 && status <= 299; }

size_t on_data(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // The status and the announced length are examined once, on the first chunk; later chunks only
  // meet the size test.
  if (!t->started) {
    t->started = true;
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    if (!is_success(status)) {
      t->refused = true;
      return CURL_WRITEFUNC_ERROR;
    }
    // With the length known, the body is one allocation: no growth copies, so holding a
    // download costs its size and no more.
    curl_off_t announced = -1;
    curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    // For example, with max_body 1000, an announced 5000 stops the transfer before any byte is
    // kept.
    if (t->max_body && announced > 0 && static_cast<uint64_t>(announced) > *t->max_body) {
      t->too_large = true;
      return CURL_WRITEFUNC_ERROR;
    }
    try {
      // The reservation is capped at 1 GiB (1 << 30) and is skipped for an unknown or zero length.
      if (announced > 0 && announced <= kMaxReserve) t->body->reserve(static_cast<size_t>(announced));
    } catch (const std::bad_alloc&) {
      // Growing as the data comes may still fit.
    }
  }
  // Counted as it comes too: the announced length may be absent or false.
  if (t->max_body && n > *t->max_body - t->body->size()) {
    // Reached when this chunk would carry the body past max_body. The body never exceeds max_body,
    // so the subtraction cannot wrap; for example, max 1000 with 900 held refuses a 200-byte
    // chunk.
    t->too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  try {
    t->body->append(data, n);
  } catch (const std::bad_alloc&) {
    t->out_of_memory = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

// Called about once a second, and as data comes.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  const auto& pace = *t->pace;
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - t->start);
  // The pace allows grace_seconds plus one second per bytes_per_second received. For example,
  // grace 30 at 1000 B/s with 50000 bytes held allows 80 s. Negative grace counts as 0 and a rate
  // below 1 counts as 1, so the division never meets zero.
  const auto allowed = static_cast<uint64_t>(std::max(pace.grace_seconds, 0L)) +
                       t->body->size() / static_cast<uint64_t>(std::max(pace.bytes_per_second, 1L));
  if (static_cast<uint64_t>(elapsed.count()) <= allowed) return 0;
  // elapsed exceeds allowed, which is at least 0, so slow_after is at least 1 here; that lets 0
  // mean "not slow".
  t->slow_after = static_cast<long>(elapsed.count());
  return 1;
}

// Called before each request, redirects included, once its connection is made and before
// anything is sent on it.
int before_request(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  const char* scheme = nullptr;
  curl_easy_getinfo(t->curl, CURLINFO_SCHEME, &scheme);
  const bool https = scheme && strcasecmp(scheme, "https") == 0;
  // Someone who can answer the plain request could answer anything; what https protected so
  // far must not be handed to them.
  if (t->on_https && !https) {
    t->left_https = true;
    return CURL_PREREQFUNC_ABORT;
  }
  // Once any step used https, on_https stays set for every later redirect.
  t->on_https = t->on_https || https;
  return CURL_PREREQFUNC_OK;
}

}  // namespace

base::Expected<HttpResponse, std::string> http_get(const std::string& url, std::string_view accept,
                                                  const std::string& user_agent,
                                                  const HttpOptions& options) {
  static std::once_flag global;
  // curl_global_init must run before any handle is made; call_once ensures it runs once even when
  // the first calls come from several threads.
  std::call_once(global, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  Curl curl(curl_easy_init());
  if (!curl) return base::unexpected(std::string("libcurl could not start a transfer"));
  // Slist frees the header list when http_get returns, after curl_easy_perform is done with it.
  Slist headers(curl_slist_append(nullptr, ("Accept: " + std::string(accept)).c_str()));
  if (!headers) return base::unexpected(std::string("out of memory"));

  HttpResponse response;
  Transfer transfer{curl.get(), &response.body, options.max_body, options.least_pace};
  char error[CURL_ERROR_SIZE] = "";
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_USERAGENT, user_agent.c_str());
  // Only http and https are allowed, for the first request and for every redirect, and at most 10
  // redirects are followed.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, before_request);
  curl_easy_setopt(c, CURLOPT_PREREQDATA, &transfer);
  // libcurl aborts when the rate stays below low_speed_bytes per second for low_speed_seconds;
  // this guard is separate from the least pace.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, options.connect_seconds);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, options.low_speed_bytes);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, options.low_speed_seconds);
  if (options.deadline_seconds) curl_easy_setopt(c, CURLOPT_TIMEOUT, *options.deadline_seconds);
  if (options.least_pace) {
    // Progress callbacks are off unless NOPROGRESS is cleared. So on_progress, which dereferences
    // pace, runs only when a least pace is set.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
  }
  if (options.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file->c_str());
  // Several transfers may run at once on different threads; signals are process-wide.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // The buffer starts empty, so an empty buffer after failure means libcurl gave no detail and
  // curl_easy_strerror is used instead.
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);

  const CURLcode code = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  // A non-2xx status is a response, not an error: the body is dropped and the caller reads the
  // status. It is tested first because on_data's abort also makes the code a failure.
  if (transfer.refused || (code == CURLE_OK && !is_success(response.status))) {
    response.body.clear();
    return response;
  }
  // When several flags are set, the earlier test decides which error is reported.
  if (transfer.left_https) return base::unexpected(std::string(kLeftHttps));
  if (transfer.too_large) return base::unexpected(body_too_large(*options.max_body));
  if (transfer.slow_after) {
    return base::unexpected(too_slow_text(response.body.size(), transfer.slow_after));
  }
  if (transfer.out_of_memory) return base::unexpected(std::string("out of memory while reading the response body"));
  if (code != CURLE_OK) return base::unexpected(std::string(error[0] ? error : curl_easy_strerror(code)));
  return response;
}

std::string body_too_large(size_t max_body) {
  return "the response body is larger than " + std::to_string(max_body) + " bytes";
}

// For example, 20000 and 45 give "the transfer is too slow: 20000 bytes in 45 s".
std::string too_slow_text(uint64_t received, long seconds) {
  return "the transfer is too slow: " + std::to_string(received) + " bytes in " +
         std::to_string(seconds) + " s";
}

std::string status_text(long status) {
  static constexpr std::pair<long, const char*> kReasons[] = {
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non-Authoritative Information"},
      {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"},
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
      {304, "Not Modified"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
      {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"},
      {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"},
      {413, "Payload Too Large"}, {414, "URI Too Long"}, {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"}, {417, "Expectation Failed"}, {421, "Misdirected Request"},
      {422, "Unprocessable Entity"}, {425, "Too Early"}, {426, "Upgrade Required"},
      {428, "Precondition Required"}, {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
      {507, "Insufficient Storage"}, {508, "Loop Detected"},
      {511, "Network Authentication Required"},
  };
  for (const auto& [code, reason] : kReasons) {
    if (code == status) return std::to_string(status) + " " + reason;
  }
  // Codes not listed get the number alone; for example, 418 gives "418".
  return std::to_string(status);
}

}  // namespace zopiru::updates
