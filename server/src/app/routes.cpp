/*
 * Turns a request target into a normalized path and finds the routes whose patterns fit it.
 * parse_target drops the fragment and query, reads backslashes as slashes and resolves dot
 * segments, including percent-encoded ones. matching then splits both that path and each route's
 * pattern on "/" and compares them segment by segment. A pattern segment starting with ":"
 * captures the given segment, percent-decoded by decode_component. The route table is built once
 * from the five route lists and kept for the rest of the process.
 */
#include "routes.h"

#include "zopiru/base/utf8.h"

namespace zopiru::server::app {
namespace routes_detail {

// Gives the value of one hex digit in either case; -1 marks any other character, which makes
// decode_component give nullopt.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Splits on every "/" and keeps empty pieces: "/api/me" gives "", "api", "me", and "" gives one
// empty segment, so a leading or trailing slash changes the count that matching compares.
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find('/', start);
    out.push_back(path.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

bool is_dot(std::string_view segment) {
  return segment == "." || segment == "%2e" || segment == "%2E";
}

// Only 'E' is folded because the other characters of "%2e" have no case. The size bounds of 2 to 6
// turn away anything longer than "%2e%2e" before the copy is made.
bool is_dot_dot(std::string_view segment) {
  if (segment.size() < 2 || segment.size() > 6) return false;
  std::string lower(segment);
  for (char& c : lower) {
    if (c == 'E') c = 'e';
  }
  return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

}  // namespace routes_detail

const std::vector<Route>& routes() {
  // Built on the first call only; a function-local static is initialized once, even when several
  // threads reach it together.
  static const std::vector<Route> all = [] {
    std::vector<Route> table;
    for (auto part : {account_routes(), profile_routes(), contact_routes(), key_package_routes(),
                      health_routes()}) {
      table.insert(table.end(), part.begin(), part.end());
    }
    return table;
  }();
  return all;
}

std::vector<Match> matching(std::string_view path) {
  const auto given = routes_detail::segments(path);
  std::vector<Match> found;
  for (const auto& route : routes()) {
    const auto pattern = routes_detail::segments(route.path);
    // Segment counts must agree first, so "/api/users/:user" never matches "/api/users".
    if (pattern.size() != given.size()) continue;
    Match match{&route, {}};
    bool same = true;
    for (std::size_t i = 0; i < pattern.size() && same; ++i) {
      if (!pattern[i].empty() && pattern[i][0] == ':') {
        // An empty segment never fills a parameter. A bad percent sequence still matches, leaving
        // a nullopt parameter for the handler to refuse.
        same = !given[i].empty();
        match.params.push_back(decode_component(given[i]));
      } else {
        same = pattern[i] == given[i];
      }
    }
    if (same) found.push_back(std::move(match));
  }
  return found;
}

Target parse_target(std::string_view target) {
  Target out;
  const std::size_t fragment = target.find('#');
  if (fragment != std::string_view::npos) target = target.substr(0, fragment);
  const std::size_t question = target.find('?');
  if (question != std::string_view::npos) {
    out.query = std::string(target.substr(question + 1));
    target = target.substr(0, question);
  }
  std::string raw(target);
  for (char& c : raw) {
    if (c == '\\') c = '/';
  }
  // Dot segments resolved as a browser's address bar does: "/api/x/../me" is "/api/me".
  std::vector<std::string_view> kept;
  const auto parts = routes_detail::segments(raw);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    // The empty piece before the leading slash is skipped; each kept segment gets its "/" back
    // when the path is rebuilt.
    if (i == 0 && parts[i].empty()) continue;
    if (routes_detail::is_dot(parts[i])) {
      // A final "." or ".." keeps a trailing slash: "/a/b/.." keeps "a", then adds an empty
      // segment, and becomes "/a/".
      if (last) kept.emplace_back();
      continue;
    }
    if (routes_detail::is_dot_dot(parts[i])) {
      // A ".." above the root is dropped rather than refused, so "/../me" gives "/me".
      if (!kept.empty()) kept.pop_back();
      if (last) kept.emplace_back();
      continue;
    }
    kept.push_back(parts[i]);
  }
  out.path = "";
  for (auto segment : kept) {
    out.path += '/';
    out.path += segment;
  }
  // Nothing kept, as for an empty target, gives the root.
  if (out.path.empty()) out.path = "/";
  return out;
}

std::optional<std::string> decode_component(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // A "%" needs two more characters, so a lone "%" or a "%4" at the end gives nullopt.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = routes_detail::hex_value(text[i + 1]);
    const int low = routes_detail::hex_value(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    // Decoded bytes may form multibyte UTF-8 and are only checked as a whole below, so "%C3%A9"
    // passes while "%C3" alone fails.
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  if (!base::is_valid_utf8(out)) return std::nullopt;
  return out;
}

}  // namespace zopiru::server::app
