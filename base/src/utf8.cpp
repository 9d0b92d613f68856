/*
 * Decodes UTF-8 one code point at a time; is_valid_utf8 walks a whole text through
 * next_code_point, which advances the index only when a sequence decodes, so any bad byte stops
 * the walk.
 */
#include "zopiru/base/utf8.h"

#include <cstdint>

namespace zopiru::base {

// Needs i < text.size(). Example: E2 82 AC gives len 3 and cp 0x2, then 0x82, then 0x82 << 6 |
// 0x2C = 0x20AC.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& i) {
  auto byte = [&](std::size_t k) { return static_cast<uint8_t>(text[k]); };
  const uint8_t b0 = byte(i);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  std::size_t len;
  char32_t cp;
  char32_t min;
  if ((b0 & 0xe0) == 0xc0) {
    len = 2, cp = b0 & 0x1f, min = 0x80;
  } else if ((b0 & 0xf0) == 0xe0) {
    len = 3, cp = b0 & 0x0f, min = 0x800;
  } else if ((b0 & 0xf8) == 0xf0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  // A sequence cut off at the end of the text fails here.
  if (text.size() - i < len) return std::nullopt;
  for (std::size_t k = 1; k < len; ++k) {
    const uint8_t b = byte(i + k);
    if ((b & 0xc0) != 0x80) return std::nullopt;
    cp = cp << 6 | (b & 0x3f);
  }
  // Rejects overlong forms, values past 0x10FFFF and surrogates. For example, C0 80 decodes to 0,
  // which is below min 0x80.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return std::nullopt;
  i += len;
  return cp;
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (!next_code_point(text, i)) return false;
  }
  return true;
}

}  // namespace zopiru::base
