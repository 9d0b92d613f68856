/*
 * Checks and normalizes the texts users submit: usernames, passwords, recovery phrases, free text,
 * status words, key packages and uploaded images. Counting, trimming and phrase splitting walk
 * UTF-8 code points through each_code_point, which hands its callback each code point with its
 * byte range so that callers can slice the original text. Usernames and phrases are normalized by
 * trimming blanks and lowering case, and phrases also by joining words with single spaces.
 * is_username and phrase_problem accept lowercase ASCII only. The *_problem functions return a
 * French message meant for the user, or nullopt when the value is accepted.
 */
#include "zopiru/server/rules.h"

#include <unicode/ustring.h>

#include <algorithm>
#include <array>
#include <vector>

#include "zopiru/base/base64.h"
#include "zopiru/base/utf8.h"
#include "zopiru/server/limits.h"

namespace zopiru::server {
namespace rules_detail {

// Decodes for counting and splitting; the texts here come from the JSON reader, which takes
// well-formed UTF-8 only, so a bad byte (never expected) counts as one character.
template <class F>
void each_code_point(std::string_view text, F&& f) {
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    auto c = base::next_code_point(text, i);
    if (!c) {
      // Stepping exactly one byte past the start ensures progress whatever next_code_point left in
      // i, and the replacement's range still covers that byte.
      i = start + 1;
      f(char32_t{0xFFFD}, start, i);
    } else {
      f(*c, start, i);
    }
  }
}

// True for an empty text; callers bound the length separately.
bool all_of_set(std::string_view text, std::string_view set) {
  return std::all_of(text.begin(), text.end(),
                     [&](char c) { return set.find(c) != std::string_view::npos; });
}

constexpr std::string_view kLowerDigits = "abcdefghijklmnopqrstuvwxyz0123456789";

}  // namespace rules_detail

std::size_t code_points(std::string_view text) {
  std::size_t n = 0;
  rules_detail::each_code_point(text, [&](char32_t, std::size_t, std::size_t) { ++n; });
  return n;
}

// Counts as UTF-16 would store the text: a code point above U+FFFF takes a surrogate pair, so an
// "a" followed by one emoji counts 3.
std::size_t utf16_units(std::string_view text) {
  std::size_t n = 0;
  rules_detail::each_code_point(text,
                                [&](char32_t c, std::size_t, std::size_t) { n += c > 0xFFFF ? 2 : 1; });
  return n;
}

// Blank means the ASCII whitespace controls, the space, the no-break spaces, the Unicode space
// separators from U+2000 to U+200A, the line and paragraph separators and U+FEFF.
bool is_blank(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000: case 0xFEFF:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_blanks(std::string_view text) {
  // first starts past the end and end at zero, so an empty or all-blank text leaves first >= end
  // and gives an empty view. Otherwise the slice runs from the first non-blank's start to the last
  // non-blank's end: "  ab " gives "ab".
  std::size_t first = text.size();
  std::size_t end = 0;
  rules_detail::each_code_point(text, [&](char32_t c, std::size_t start, std::size_t next) {
    if (is_blank(c)) return;
    first = std::min(first, start);
    end = next;
  });
  return first >= end ? std::string_view{} : text.substr(first, end - first);
}

std::string lower_case(std::string_view text) {
  // Pure ASCII is lowered byte by byte without ICU.
  if (std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; })) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  // Beyond ASCII, the full mapping: a letter may lower to another length (and, as the Kelvin
  // sign, to an ASCII letter that an identifier then takes).
  UErrorCode status = U_ZERO_ERROR;
  int32_t units = 0;
  // This first call has no buffer and only measures the UTF-16 length. It leaves an overflow
  // status, which is reset before the real conversion; the +1 below leaves room for the
  // terminator.
  u_strFromUTF8WithSub(nullptr, 0, &units, text.data(), static_cast<int32_t>(text.size()), 0xFFFD,
                       nullptr, &status);
  status = U_ZERO_ERROR;
  std::vector<UChar> wide(static_cast<std::size_t>(units) + 1);
  u_strFromUTF8WithSub(wide.data(), static_cast<int32_t>(wide.size()), &units, text.data(),
                       static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
  // Any ICU failure here and below returns the text unchanged rather than an error.
  if (U_FAILURE(status)) return std::string(text);
  // Lowering can lengthen a text, so three units are allowed for each unit; if even that is too
  // small, u_strToLower fails and the text comes back unchanged.
  std::vector<UChar> lower(wide.size() * 3 + 1);
  status = U_ZERO_ERROR;
  const int32_t lowered = u_strToLower(lower.data(), static_cast<int32_t>(lower.size()),
                                       wide.data(), units, "", &status);
  if (U_FAILURE(status)) return std::string(text);
  // Each UTF-16 unit makes at most three UTF-8 bytes; the string is cut to the count actually
  // written.
  std::string out(static_cast<std::size_t>(lowered) * 3 + 1, '\0');
  int32_t written = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &written, lower.data(), lowered,
                     0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return std::string(text);
  out.resize(static_cast<std::size_t>(written));
  return out;
}

std::string normalize_username(std::string_view typed) {
  return lower_case(trim_blanks(typed));
}

bool is_username(std::string_view name) {
  // Lengths are in bytes, and only lowercase ASCII, digits, "_" and "." are allowed, never two
  // dots in a row: "jo.ko" passes, while "jo..ko" and "jk" fail.
  return name.size() >= 3 && name.size() <= 20 &&
         rules_detail::all_of_set(name, "abcdefghijklmnopqrstuvwxyz0123456789_.") &&
         name.find("..") == std::string_view::npos;
}

std::optional<std::string> username_problem(std::string_view name) {
  if (!is_username(name)) {
    return "Identifiant invalide : 3 à 20 caractères parmi a-z, 0-9, _ et . (sans deux points de "
           "suite).";
  }
  return std::nullopt;
}

// Exact match against a fixed list of eight names, so it expects a name already normalized.
bool is_reserved(std::string_view name) {
  static constexpr std::array<std::string_view, 8> kReserved = {
      "admin", "zopiru", "support", "moderateur", "moderation", "root", "system", "equipe"};
  return std::find(kReserved.begin(), kReserved.end(), name) != kReserved.end();
}

std::optional<std::string> password_problem(const std::string* password) {
  // A null pointer, meaning no string was given, counts as too short. Lengths are in UTF-16 units,
  // so one emoji counts two toward both limits.
  if (password == nullptr || utf16_units(*password) < limits::kPasswordMin) {
    return "Mot de passe trop court : " + std::to_string(limits::kPasswordMin) +
           " caractères minimum.";
  }
  if (utf16_units(*password) > limits::kPasswordMax) return "Mot de passe trop long.";
  return std::nullopt;
}

std::string normalize_phrase(std::string_view typed) {
  const std::string lower = lower_case(trim_blanks(typed));
  std::string out;
  bool in_word = false;
  rules_detail::each_code_point(lower, [&](char32_t c, std::size_t start, std::size_t next) {
    if (is_blank(c)) {
      in_word = false;
      return;
    }
    // A space goes only between words, never before the first, so runs of blanks collapse: "  Foo
    // \t bar " gives "foo bar".
    if (!in_word && !out.empty()) out += ' ';
    in_word = true;
    out.append(lower, start, next - start);
  });
  return out;
}

std::optional<std::string> phrase_problem(std::string_view phrase) {
  // Words are split on single spaces, so any empty word fails the phrase; that covers a double,
  // leading or trailing space. Each word must be 1 to 32 lowercase ASCII letters. Since the loop
  // runs while start <= size, "a " yields "a" and then an empty word that fails.
  std::size_t words = 0;
  bool good = !phrase.empty();
  std::size_t start = 0;
  while (good && start <= phrase.size()) {
    std::size_t end = phrase.find(' ', start);
    if (end == std::string_view::npos) end = phrase.size();
    const auto word = phrase.substr(start, end - start);
    good = !word.empty() && word.size() <= 32 &&
           rules_detail::all_of_set(word, "abcdefghijklmnopqrstuvwxyz");
    ++words;
    start = end + 1;
  }
  if (!good || words != limits::kPhraseWords) {
    return "La phrase de récupération doit compter " + std::to_string(limits::kPhraseWords) +
           " mots.";
  }
  return std::nullopt;
}

std::optional<std::string> text_problem(const std::string* value, std::string_view label) {
  const std::string name(label);
  if (value == nullptr) return name + " : texte attendu.";
  // Counted in code points, unlike passwords, which are counted in UTF-16 units.
  if (code_points(*value) > limits::kTextMax) {
    return name + " : " + std::to_string(limits::kTextMax) + " caractères maximum.";
  }
  // Byte check: any C0 control byte, tab and newline included, or DEL refuses the text. UTF-8 lead
  // and continuation bytes are 0x80 or above, so they pass.
  if (std::any_of(value->begin(), value->end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return name + " : caractères de contrôle refusés.";
  }
  return std::nullopt;
}

// 1 to 32 characters, each a lowercase ASCII letter, a digit or a hyphen.
bool is_descriptor_id(std::string_view id) {
  return !id.empty() && id.size() <= 32 &&
         rules_detail::all_of_set(id, std::string(rules_detail::kLowerDigits) + "-");
}

// Any other value, or none at all, becomes "offline".
std::string normalize_status(const std::string* value) {
  if (value != nullptr &&
      (*value == "online" || *value == "busy" || *value == "away" || *value == "offline")) {
    return *value;
  }
  return "offline";
}

bool is_key_package(std::string_view text) {
  if (text.empty()) return false;
  auto bytes = base::from_base64(text);
  // The size limit applies to the decoded bytes, not to the base64 text.
  return bytes && bytes->size() <= limits::kKeyPackageBytes;
}

std::optional<std::string> image_type(base::ByteView bytes) {
  // Tells whether the bytes hold a signature at a given offset; it is false when they are too
  // short to hold it.
  auto starts = [&](std::size_t offset, std::string_view magic) {
    return bytes.size() >= offset + magic.size() &&
           std::equal(magic.begin(), magic.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                      [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; });
  };
  if (starts(0, "\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts(0, "\xff\xd8\xff")) return "image/jpeg";
  if (starts(0, "GIF87a") || starts(0, "GIF89a")) return "image/gif";
  // WebP is a RIFF container whose form type sits at offset 8, after the four-byte size field.
  if (starts(0, "RIFF") && starts(8, "WEBP")) return "image/webp";
  return std::nullopt;
}

}  // namespace zopiru::server
