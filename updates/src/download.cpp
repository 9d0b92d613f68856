#include "zopiru/updates/download.h"

#include "zopiru/updates/http.h"

namespace zopiru::updates {

base::Expected<std::string, std::string> download_update(const std::string& url,
                                                        const std::string& user_agent) {
  // Only the file is signed: a plain-http address loses privacy, not integrity.
  auto response = http_get(url, "application/octet-stream", user_agent);
  if (!response) return base::unexpected(std::move(response).error());
  if (response->status < 200 || response->status > 299) {
    return base::unexpected("Download request failed with status: " + status_text(response->status));
  }
  return std::move(response->body);
}

}  // namespace zopiru::updates
