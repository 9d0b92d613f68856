/*
 * Converts byte strings to and from lower-case hex text. The templates are defined here and
 * instantiated only for the four combinations declared extern in the header.
 */
#include "zopiru/base/hex.h"

namespace zopiru::base {
namespace {

int digit_value(char c, HexDigits digits) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  // With HexDigits::lower_case, 'A' to 'F' fall through to -1. This way "AB" is refused, while
  // "ab" reads as 0xab.
  if (digits == HexDigits::any_case && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

template <class String>
String to_hex(ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  String out;
  // The output is reserved at its final size, so push_back never reallocates a secret while the
  // loop runs.
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    // The high nibble comes first. For example, 0x3f becomes "3f".
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

template <class Out>
std::optional<Out> from_hex(std::string_view text, HexDigits digits) {
  if (text.size() % 2 != 0) return std::nullopt;
  Out out;
  // The output is reserved at its exact size, so the loop never reallocates.
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = digit_value(text[i], digits);
    int lo = digit_value(text[i + 1], digits);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For example, "3f" gives 3 << 4 | 15 = 63.
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

// These four instantiations are the only ones the program links. Any other String or Out type has
// no definition.
template std::string to_hex<std::string>(ByteView);
template SecretString to_hex<SecretString>(ByteView);
template std::optional<Bytes> from_hex<Bytes>(std::string_view, HexDigits);
template std::optional<SecretBytes> from_hex<SecretBytes>(std::string_view, HexDigits);

}  // namespace zopiru::base
