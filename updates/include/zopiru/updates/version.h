// Release versions in semantic-versioning 2.0.0 form: major.minor.patch, an optional
// pre-release after "-" and optional build metadata after "+". Reading is strict (no leading
// zeros in numbers, no empty identifiers), so two texts that read alike are the same release.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "zopiru/base/expected.h"

namespace zopiru::updates {

struct Version {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::string pre;    // dot-separated identifiers, without the "-"; empty: a release
  std::string build;  // dot-separated identifiers, without the "+"

  // The normalised text: "0.3.11", "1.0.0-rc.1+build.5".
  std::string text() const;

  // Precedence: major, minor and patch numerically; a pre-release below the same release;
  // pre-release identifiers one by one (numeric ones numerically and below alphanumeric ones,
  // a shorter list below a longer one it begins); then build metadata in the same way, so that
  // only identical versions compare equal.
  friend std::strong_ordering operator<=>(const Version& a, const Version& b);
  friend bool operator==(const Version& a, const Version& b) = default;
};

// Reads `text` as a version; the error says what is wrong and where.
base::Expected<Version, std::string> parse_version(std::string_view text);

// `text` without its leading lower-case "v" characters, as release versions may be written.
std::string_view strip_v(std::string_view text);

}  // namespace zopiru::updates
