/*
 * Parses and orders versions of the form major.minor.patch with an optional "-pre" and "+build".
 * parse_version cuts off the build at the first '+', then the pre-release at the first '-' of what
 * remains. It checks both as dot-separated identifiers, then reads exactly three numbers without
 * leading zeros or overflow. operator<=> orders by the three numbers, then puts a release above
 * its pre-releases, then compares pre-release identifiers and finally build identifiers. strip_v
 * lets a "v" prefix pass before parsing.
 */
#include "zopiru/updates/version.h"

#include <algorithm>
#include <vector>

namespace zopiru::updates {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_digit); }

std::string fail(std::string_view text, std::string_view why) {
  return "invalid version \"" + std::string(text) + "\": " + std::string(why);
}

base::Expected<uint64_t, std::string> read_number(std::string_view text, std::string_view part,
                                                 std::string_view what) {
  if (part.empty()) return base::unexpected(fail(text, std::string("empty ") + std::string(what)));
  if (!all_digits(part)) return base::unexpected(fail(text, std::string(what) + " is not a number"));
  // "0" is allowed, but "01" is rejected.
  if (part.size() > 1 && part[0] == '0') {
    return base::unexpected(fail(text, std::string(what) + " has a leading zero"));
  }
  uint64_t n = 0;
  for (char c : part) {
    const auto d = static_cast<uint64_t>(c - '0');
    // n * 10 + d fits only if n <= (MAX - d) / 10. For example, 18446744073709551615 is read,
    // while 18446744073709551616 is reported as too large.
    if (n > (UINT64_MAX - d) / 10) return base::unexpected(fail(text, std::string(what) + " is too large"));
    n = n * 10 + d;
  }
  return n;
}

// Dot-separated identifiers of [0-9A-Za-z-]; numeric ones may not start with 0 in a
// pre-release (build metadata allows it).
base::Expected<void, std::string> check_identifiers(std::string_view text, std::string_view ids,
                                                   bool pre) {
  const std::string_view what = pre ? "pre-release" : "build metadata";
  size_t start = 0;
  for (;;) {
    const size_t dot = std::min(ids.find('.', start), ids.size());
    const auto id = ids.substr(start, dot - start);
    // A doubled or trailing dot, as in "1.0.0-a..b", leaves an empty identifier.
    if (id.empty()) return base::unexpected(fail(text, "empty identifier in " + std::string(what)));
    if (!std::all_of(id.begin(), id.end(), is_ident_char)) {
      return base::unexpected(fail(text, "unexpected character in " + std::string(what)));
    }
    // In a pre-release, "01" is rejected, while "0" and "0a" pass. Build metadata keeps "01".
    if (pre && id.size() > 1 && id[0] == '0' && all_digits(id)) {
      return base::unexpected(fail(text, "numeric pre-release identifier has a leading zero"));
    }
    if (dot == ids.size()) return {};
    start = dot + 1;
  }
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> out;
  // Empty input gives no parts, so "" fails the three-part test. "1..2" gives three parts with an
  // empty middle, which read_number then rejects.
  if (s.empty()) return out;
  size_t start = 0;
  for (;;) {
    const size_t dot = std::min(s.find('.', start), s.size());
    out.push_back(s.substr(start, dot - start));
    if (dot == s.size()) return out;
    start = dot + 1;
  }
}

// Numeric identifiers by value (a longer digit string is larger, leading zeros aside: build
// metadata may carry them, and then the text breaks the tie), below alphanumeric ones, which
// compare as ASCII.
std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  const bool na = all_digits(a), nb = all_digits(b);
  if (na && nb) {
    // Leading zeros are cut before comparing lengths, and an all-zero "000" becomes empty. Equal
    // values fall back to the raw text, so "01" sorts before "1" and the ordering stays strong.
    const auto ta = a.substr(std::min(a.find_first_not_of('0'), a.size()));
    const auto tb = b.substr(std::min(b.find_first_not_of('0'), b.size()));
    if (ta.size() != tb.size()) return ta.size() <=> tb.size();
    if (const auto c = ta <=> tb; c != 0) return c;
    return a <=> b;
  }
  if (na != nb) return na ? std::strong_ordering::less : std::strong_ordering::greater;
  return a <=> b;
}

std::strong_ordering compare_identifiers(std::string_view a, std::string_view b) {
  const auto ia = split_dots(a), ib = split_dots(b);
  for (size_t i = 0; i < ia.size() && i < ib.size(); ++i) {
    if (const auto c = compare_identifier(ia[i], ib[i]); c != 0) return c;
  }
  // With a shared prefix equal, more identifiers rank higher: "alpha" < "alpha.1".
  return ia.size() <=> ib.size();
}

}  // namespace

std::string Version::text() const {
  // Inverse of parse_version for any version it returns: "1.2.3-rc.1+b5" comes back unchanged.
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) out += "-" + pre;
  if (!build.empty()) out += "+" + build;
  return out;
}

std::strong_ordering operator<=>(const Version& a, const Version& b) {
  if (const auto c = a.major <=> b.major; c != 0) return c;
  if (const auto c = a.minor <=> b.minor; c != 0) return c;
  if (const auto c = a.patch <=> b.patch; c != 0) return c;
  // A release ranks above any of its pre-releases: 1.0.0-rc < 1.0.0.
  if (a.pre.empty() != b.pre.empty()) {
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  if (const auto c = compare_identifiers(a.pre, b.pre); c != 0) return c;
  // Build metadata takes part too, so versions differing only there are unequal; verify_update
  // relies on this when matching versions.
  return compare_identifiers(a.build, b.build);
}

base::Expected<Version, std::string> parse_version(std::string_view text) {
  std::string_view rest = text;
  std::string_view build, pre;
  // The '+' is cut first, so a dash inside build metadata, as in "1.0.0+build-5", does not start a
  // pre-release. Within a pre-release, later dashes stay: "1.0.0-rc-1" has pre "rc-1".
  if (const size_t plus = rest.find('+'); plus != std::string_view::npos) {
    build = rest.substr(plus + 1);
    rest = rest.substr(0, plus);
    ZOPIRU_TRY(check_identifiers(text, build, false));
  }
  if (const size_t dash = rest.find('-'); dash != std::string_view::npos) {
    pre = rest.substr(dash + 1);
    rest = rest.substr(0, dash);
    ZOPIRU_TRY(check_identifiers(text, pre, true));
  }
  const auto parts = split_dots(rest);
  if (parts.size() != 3) {
    return base::unexpected(fail(text, "expected major.minor.patch"));
  }
  Version v;
  ZOPIRU_TRY_ASSIGN(v.major, read_number(text, parts[0], "major version"));
  ZOPIRU_TRY_ASSIGN(v.minor, read_number(text, parts[1], "minor version"));
  ZOPIRU_TRY_ASSIGN(v.patch, read_number(text, parts[2], "patch version"));
  v.pre = pre;
  v.build = build;
  return v;
}

std::string_view strip_v(std::string_view text) {
  // Every leading 'v' goes: "vv1.0" becomes "1.0", and "vvv" becomes empty.
  return text.substr(std::min(text.find_first_not_of('v'), text.size()));
}

}  // namespace zopiru::updates
