// Fetching an offered update whole into memory: nothing reaches the disk before its signature
// has been checked.
#pragma once

#include <cstddef>
#include <string>

#include "zopiru/base/expected.h"

namespace zopiru::updates {

struct DownloadLimits {
  // The download is held whole until verified, so its size is memory taken. The largest file a
  // release serves is a portable Windows executable of about 19 MB (the Linux programs and the
  // package are a few megabytes): 128 MiB leaves that room to grow six times over, while a
  // server sending without end takes no more than a desktop can spare for a moment.
  size_t max_bytes = size_t{128} << 20;
  // A minute to connect and start, then 4 KiB a second on average: 19 MB within 80 minutes on
  // a line of 32 kbit/s, and a server holding the installation open with a trickle must still
  // send all of `max_bytes` at that pace, which ends it within nine hours at the very most.
  long bytes_per_second = 4096;
  long grace_seconds = 60;
};

// "the download is larger than N bytes, the most an update may be".
std::string download_too_large(size_t max_bytes);

// The bytes that `url` serves. Fails with "Download request failed with status: 404 Not
// Found" (the status and its reason) for a status outside 2xx, with download_too_large() for a
// body over the limit (announced or reached: nothing more is read), else with the HTTP
// client's text (one for a transfer that fell behind its pace).
base::Expected<std::string, std::string> download_update(const std::string& url,
                                                        const std::string& user_agent,
                                                        const DownloadLimits& limits = {});

}  // namespace zopiru::updates
