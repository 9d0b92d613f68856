// The pages that may call the server from a browser: the application's own and, by default,
// loopback pages on any port (where a developer's page and the browser tests are served from).
// A client that is not a browser sends no Origin and is not concerned.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zopiru::server {

// The application's pages and loopback pages on any port.
std::vector<std::string> default_origins();

// A pattern is an exact origin, or one that ends in ":*" for any port (or none) of that host.
class OriginRule {
 public:
  explicit OriginRule(std::vector<std::string> patterns);
  bool allows(std::string_view origin) const;
  const std::vector<std::string>& patterns() const { return patterns_; }

 private:
  std::vector<std::string> patterns_;
};

// Whether `pattern` can be given to --origin: a scheme, "://" and a host, with an optional
// port or ":*".
bool is_origin_pattern(std::string_view pattern);

}  // namespace zopiru::server
