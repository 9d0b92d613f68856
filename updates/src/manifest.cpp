/*
 * Reads a release manifest from JSON into a ReleaseManifest and holds the value checks it uses.
 * parse_strict parses and rejects repeated keys. parse_manifest then checks the version, notes and
 * pub_date, and reads either a platforms object entry by entry through read_entry or a top-level
 * url and signature. ManifestError's flag is true for text that is not JSON and false for a broken
 * rule.
 */
#include "zopiru/updates/manifest.h"

#include <cctype>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

namespace zopiru::updates {

namespace {

using Json = nlohmann::json;

// Wraps a rule-breaking message in a ManifestError with its flag false.
base::Unexpected<ManifestError> rule(std::string text) { return {{false, std::move(text)}}; }

// Parses `body`, noting the first key that an object repeats: the JSON library keeps the last
// value of a repeated key without a word, and a manifest must not mean two things.
base::Expected<Json, ManifestError> parse_strict(std::string_view body) {
  // There is one key set per open object, innermost last. The same key in a sibling or nested
  // object is therefore no repeat; for example, {"a":{"a":1}} parses.
  std::vector<std::set<std::string>> open_objects;
  std::optional<std::string> repeated;
  // The callback always returns true, so it only watches and never drops a value.
  const Json::parser_callback_t note_keys = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second &&
            !repeated) {
          repeated = parsed.get<std::string>();
        }
        break;
      default:
        break;
    }
    return true;
  };
  Json doc;
  try {
    doc = Json::parse(body, note_keys);
  } catch (const Json::exception& e) {
    return base::unexpected(ManifestError{true, "the response body is not valid JSON: " +
                                                   std::string(e.what())});
  }
  // Repeats are reported only after the whole body parsed, so a syntax error anywhere takes
  // precedence over a repeat.
  if (repeated) return rule("duplicate field `" + *repeated + "`");
  return doc;
}

const Json* member(const Json& object, std::string_view key) {
  const auto it = object.find(key);
  // Null only when the key is absent; a JSON null value is still returned as a member.
  return it == object.end() ? nullptr : &*it;
}

std::string wrong_type(std::string_view field, std::string_view want) {
  return "invalid type for `" + std::string(field) + "`: expected " + std::string(want);
}

// A string member that may be absent or null.
base::Expected<std::optional<std::string>, ManifestError> optional_string(const Json& object,
                                                                         std::string_view key) {
  const Json* v = member(object, key);
  if (!v || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return rule(wrong_type(key, "a string or null"));
  return std::optional<std::string>(v->get<std::string>());
}

base::Expected<Download, ManifestError> read_entry(const std::string& target, const Json& entry) {
  if (!entry.is_object()) return rule(wrong_type("platforms." + target, "an object"));
  Download d;
  // url is checked before signature, so when both are missing the message names url.
  for (auto [key, out] : {std::pair{"url", &d.url}, std::pair{"signature", &d.signature}}) {
    const Json* v = member(entry, key);
    if (!v) return rule("missing field `" + std::string(key) + "` in `platforms." + target + "`");
    if (!v->is_string()) return rule(wrong_type("platforms." + target + "." + key, "a string"));
    *out = v->get<std::string>();
  }
  if (auto url = check_download_url(d.url); !url) {
    return rule("invalid value for `platforms." + target + ".url`: " + url.error());
  }
  return d;
}

// Reads exactly n decimal digits at `at`, failing when they run past the end or one is not a
// digit. At most 4 are asked for, so out cannot overflow.
bool digits(std::string_view s, size_t at, size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Gregorian rule: 2000 is a leap year and 1900 is not.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // month must be 1 to 12 for the table index, which check_rfc3339 tests before calling.
  return month == 2 && leap ? 29 : kDays[month - 1];
}

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

}  // namespace

base::Expected<void, std::string> check_rfc3339(std::string_view s) {
  const auto bad = [](const char* why) { return base::unexpected(std::string(why)); };
  int year, month, day, hour, minute, second;
  // digits checks its own bounds, so the year is read before the length test; once that passes,
  // s[4] to s[17] exist. The fixed form is YYYY-MM-DD, then T or t, then HH:MM:SS.
  if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) ||
      s[7] != '-' || !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') ||
      !digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' ||
      !digits(s, 17, 2, second)) {
    return bad("expected YYYY-MM-DDTHH:MM:SS followed by Z or an offset");
  }
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) {
    return bad("date out of range");
  }
  // 60 is a leap second.
  if (hour > 23 || minute > 59 || second > 60) return bad("time out of range");
  size_t at = 19;
  // A fraction may have any number of digits but at least one.
  if (at < s.size() && s[at] == '.') {
    const size_t first = ++at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
    if (at == first) return bad("empty fraction of a second");
  }
  if (at < s.size() && (s[at] == 'Z' || s[at] == 'z')) {
    ++at;
  } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
    int oh, om;
    // The offset is exactly +HH:MM or -HH:MM, six characters; the length test lets s[at + 3] be
    // read.
    if (!digits(s, at + 1, 2, oh) || at + 3 >= s.size() || s[at + 3] != ':' ||
        !digits(s, at + 4, 2, om)) {
      return bad("expected an offset of the form +HH:MM");
    }
    if (oh > 23 || om > 59) return bad("offset out of range");
    at += 6;
  } else {
    return bad("expected Z or an offset after the time");
  }
  if (at != s.size()) return bad("unexpected characters after the offset");
  return {};
}

base::Expected<void, std::string> check_download_url(std::string_view url) {
  const size_t colon = url.find(':');
  // The scheme must come before the first ':' and start with a letter, so "/path" or "://x" counts
  // as relative.
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(url[0]))) {
    return base::unexpected(std::string("relative URL without a base"));
  }
  for (size_t i = 0; i < colon; ++i) {
    if (!is_scheme_char(url[i])) return base::unexpected(std::string("invalid scheme"));
  }
  std::string scheme(url.substr(0, colon));
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The page offers what the check found: an address it could never fetch (file:, javascript:)
  // is a broken manifest, not an offer.
  if (scheme != "http" && scheme != "https") {
    return base::unexpected(std::string("unsupported scheme: expected http or https"));
  }
  const auto rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return base::unexpected(std::string("expected // after the scheme"));
  const auto authority = rest.substr(2, rest.find_first_of("/?#", 2) - 2);
  const auto host = authority.substr(authority.find('@') == std::string_view::npos
                                         ? 0
                                         : authority.find('@') + 1);
  if (host.empty() || host[0] == ':') return base::unexpected(std::string("empty host"));
  // Spaces and control characters anywhere in the address are refused.
  for (char c : url) {
    if (static_cast<unsigned char>(c) <= ' ') return base::unexpected(std::string("invalid character"));
  }
  return {};
}

base::Expected<ReleaseManifest, ManifestError> parse_manifest(std::string_view body) {
  ZOPIRU_TRY_ASSIGN(const Json doc, parse_strict(body));
  if (!doc.is_object()) return rule("invalid type for the release: expected an object");

  const Json* version = member(doc, "version");
  const Json* name = member(doc, "name");
  // name is accepted in place of version, but giving both counts as a repeat.
  if (version && name) return rule("duplicate field `version` (given also as `name`)");
  if (!version) version = name;
  if (!version) return rule("missing field `version`");
  if (!version->is_string()) return rule(wrong_type("version", "a string"));
  // Leading "v" characters are dropped first, so "v1.2.3" reads as 1.2.3.
  auto parsed = parse_version(strip_v(version->get_ref<const std::string&>()));
  if (!parsed) return rule("invalid value for `version`: " + parsed.error());

  ReleaseManifest m;
  m.version = std::move(*parsed);
  ZOPIRU_TRY_ASSIGN(m.notes, optional_string(doc, "notes"));
  ZOPIRU_TRY_ASSIGN(const auto pub_date, optional_string(doc, "pub_date"));
  // pub_date is only checked; the manifest keeps no date.
  if (pub_date) {
    if (auto ok = check_rfc3339(*pub_date); !ok) {
      return rule("invalid value for `pub_date`: " + ok.error());
    }
  }
  ZOPIRU_TRY_ASSIGN(const auto url, optional_string(doc, "url"));
  ZOPIRU_TRY_ASSIGN(const auto signature, optional_string(doc, "signature"));

  const Json* platforms = member(doc, "platforms");
  // A null platforms counts as absent. With a platforms object, every entry must be valid, even
  // those for other targets, and the top-level url and signature go unchecked.
  if (platforms && !platforms->is_null()) {
    if (!platforms->is_object()) return rule(wrong_type("platforms", "an object or null"));
    m.platforms.emplace();
    for (const auto& [target, entry] : platforms->items()) {
      ZOPIRU_TRY_ASSIGN(auto d, read_entry(target, entry));
      m.platforms->emplace(target, std::move(d));
    }
    return m;
  }
  // Without platforms, url and signature are both required and become the download for every
  // target.
  if (!url) return rule("the `url` field was not set on the updater response");
  if (!signature) return rule("the `signature` field was not set on the updater response");
  if (auto ok = check_download_url(*url); !ok) return rule("invalid value for `url`: " + ok.error());
  m.everywhere = {*url, *signature};
  return m;
}

}  // namespace zopiru::updates
