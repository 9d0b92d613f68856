/*
 * Decides whether a request's origin is accepted by checking it against a list of patterns. A
 * pattern ending in ":*" matches its base alone, or its base followed by a colon and a port of one
 * to five digits. Any other pattern must match exactly. is_origin_pattern checks the shape a
 * pattern must have.
 */
#include "zopiru/server/origins.h"

#include <algorithm>

namespace zopiru::server {

std::vector<std::string> default_origins() {
  return {"zopiru://localhost", "http://zopiru.localhost", "http://127.0.0.1:*",
          "http://localhost:*", "http://[::1]:*"};
}

OriginRule::OriginRule(std::vector<std::string> patterns) : patterns_(std::move(patterns)) {}

bool OriginRule::allows(std::string_view origin) const {
  return std::any_of(patterns_.begin(), patterns_.end(), [&](const std::string& pattern) {
    if (pattern.size() < 2 || pattern.compare(pattern.size() - 2, 2, ":*") != 0) {
      return origin == pattern;
    }
    const std::string_view base(pattern.data(), pattern.size() - 2);
    if (origin == base) return true;
    if (origin.size() <= base.size() + 1 || origin.substr(0, base.size()) != base ||
        origin[base.size()] != ':') {
      return false;
    }
    const auto port = origin.substr(base.size() + 1);
    return port.size() <= 5 &&
           std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  });
}

bool is_origin_pattern(std::string_view pattern) {
  const auto scheme_end = pattern.find("://");
  // The scheme must be non-empty, something must follow "://" without any slash, and no byte of
  // the whole pattern may be a space or a control character.
  if (scheme_end == std::string_view::npos || scheme_end == 0) return false;
  const auto rest = pattern.substr(scheme_end + 3);
  return !rest.empty() && rest.find('/') == std::string_view::npos &&
         std::none_of(pattern.begin(), pattern.end(),
                      [](char c) { return static_cast<unsigned char>(c) <= ' '; });
}

}  // namespace zopiru::server
