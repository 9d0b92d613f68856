// The release manifest that the update endpoint serves: which version is out, its notes, and
// where each copy of the program downloads it with its signature.
//
//   {"version": "v0.4.0", "notes": "...", "pub_date": "2026-01-15T10:00:00Z",
//    "platforms": {"linux-x86_64-portable": {"url": "https://...", "signature": "..."}}}
//
// Without `platforms`, a top-level `url` and `signature` serve every copy. Unknown fields are
// ignored; a field given twice, at any depth, rejects the whole manifest.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "zopiru/base/expected.h"
#include "zopiru/updates/version.h"

namespace zopiru::updates {

struct Download {
  std::string url;        // absolute, http or https
  std::string signature;  // base64 of a minisign signature file
};

struct ReleaseManifest {
  Version version;  // without the leading "v" characters the manifest may carry
  std::optional<std::string> notes;
  // Set when the manifest has `platforms`; `everywhere` otherwise.
  std::optional<std::map<std::string, Download, std::less<>>> platforms;
  Download everywhere;
};

// Why a body was refused: it is not JSON at all, or it is JSON that breaks the manifest's
// rules. The two reach the page with different texts.
struct ManifestError {
  bool not_json = false;
  std::string text;
};

// Reads the endpoint's body as a release manifest.
base::Expected<ReleaseManifest, ManifestError> parse_manifest(std::string_view body);

// Checks `text` as an RFC 3339 date and time ("2026-01-15T10:00:00Z",
// "2026-01-15t10:00:00.5+01:00"); the error says what is wrong.
base::Expected<void, std::string> check_rfc3339(std::string_view text);

// Whether `url` is a download address: absolute, http or https, with a host.
base::Expected<void, std::string> check_download_url(std::string_view url);

}  // namespace zopiru::updates
