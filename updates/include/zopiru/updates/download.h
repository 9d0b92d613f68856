// Fetching an offered update whole into memory: nothing reaches the disk before its signature
// has been checked.
#pragma once

#include <string>

#include "zopiru/base/expected.h"

namespace zopiru::updates {

// The bytes that `url` serves. Fails with "Download request failed with status: 404 Not
// Found" (the status and its reason) for a status outside 2xx, else with the HTTP client's
// text.
base::Expected<std::string, std::string> download_update(const std::string& url,
                                                        const std::string& user_agent);

}  // namespace zopiru::updates
