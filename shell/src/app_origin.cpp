/*
 * Splits absolute URLs by hand into a lower-cased scheme and host and a raw path, and tests them
 * against the application's origin in either its custom-scheme or http form; only the scheme's
 * spelling is validated.
 */
#include "zopiru/shell/app_origin.h"

#include <algorithm>
#include <cctype>

namespace zopiru::shell {

namespace {

// Goes through unsigned char, as std::tolower of a negative char is undefined.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// A letter, then letters, digits, '+', '-' or '.'; an empty scheme (":x") fails.
bool valid_scheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '+' || c == '-' || c == '.';
  });
}

}  // namespace

std::string app_page_url(std::string_view page) {
  std::string url(kAppScheme);
  url += "://";
  url += kAppSchemeHost;
  url += '/';
  url += page;
  return url;
}

std::optional<UrlParts> split_url(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || !valid_scheme(url.substr(0, colon))) return std::nullopt;
  UrlParts parts;
  parts.scheme = lower(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 1);
  // The fragment is cut first, so a '?' inside it is not taken for a query.
  rest = rest.substr(0, std::min(rest.find('#'), rest.size()));
  rest = rest.substr(0, std::min(rest.find('?'), rest.size()));
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    const auto end = std::min(rest.find('/'), rest.size());
    std::string_view authority = rest.substr(0, end);
    rest.remove_prefix(end);
    // The last '@' ends the user information.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
      authority.remove_prefix(at + 1);
    }
    // Bracketed host: "[::1]:8080" has ']' at 4, so substr(1, 3) keeps "::1" and drops the port.
    if (!authority.empty() && authority.front() == '[') {
      const auto close = authority.find(']');
      authority = authority.substr(1, close == std::string_view::npos ? close : close - 1);
    } else {
      authority = authority.substr(0, std::min(authority.find(':'), authority.size()));
    }
    parts.host = lower(authority);
  }
  // Without "//" the host stays empty and all after the colon is the path: "about:blank" gives
  // "blank".
  parts.path = std::string(rest);
  return parts;
}

std::optional<std::string> app_origin_path(std::string_view url) {
  auto parts = split_url(url);
  if (!parts) return std::nullopt;
  // Both sides are lower-case, so the URL's letter case does not matter.
  const bool custom = parts->scheme == kAppScheme && parts->host == kAppSchemeHost;
  const bool http = (parts->scheme == "http" || parts->scheme == "https") &&
                    parts->host == kAppHttpHost;
  if (!custom && !http) return std::nullopt;
  return std::move(parts->path);
}

bool is_served_app_url(std::string_view url) {
  const auto parts = split_url(url);
  return parts && parts->scheme == kAppScheme && parts->host == kAppSchemeHost;
}

// The suffix test is case-sensitive: "app.JS" is served as text/html.
std::string_view app_content_type(std::string_view path) {
  return path.ends_with(".js") ? "text/javascript; charset=utf-8" : "text/html";
}

}  // namespace zopiru::shell
