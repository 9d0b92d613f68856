/*
 * Fetches an update file through http_get with a byte cap and a least pace. An oversized body
 * becomes an update-specific message, and a non-2xx status becomes an error that names it.
 */
#include "zopiru/updates/download.h"

#include "zopiru/updates/http.h"

namespace zopiru::updates {

std::string download_too_large(size_t max_bytes) {
  return "the download is larger than " + std::to_string(max_bytes) +
         " bytes, the most an update may be";
}

base::Expected<std::string, std::string> download_update(const std::string& url,
                                                        const std::string& user_agent,
                                                        const DownloadLimits& limits) {
  // Only the file is signed: a plain-http address loses privacy, not integrity.
  auto response = http_get(url, "application/octet-stream", user_agent,
                           {.max_body = limits.max_bytes,
                            .least_pace = HttpOptions::Pace{limits.bytes_per_second,
                                                            limits.grace_seconds}});
  if (!response) {
    // http_get reports an oversized body with exactly body_too_large's text, so comparing the
    // texts finds that case.
    if (response.error() == body_too_large(limits.max_bytes)) {
      return base::unexpected(download_too_large(limits.max_bytes));
    }
    return base::unexpected(std::move(response).error());
  }
  if (response->status < 200 || response->status > 299) {
    // For example, status 404 gives "Download request failed with status: 404 Not Found".
    return base::unexpected("Download request failed with status: " + status_text(response->status));
  }
  return std::move(response->body);
}

}  // namespace zopiru::updates
