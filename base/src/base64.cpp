/*
 * Encodes bytes as standard base64 with "=" padding and decodes only the canonical form. The
 * encoder maps each 24-bit group to four symbols of kAlphabet. The decoder looks each symbol up in
 * kValues, the table built from the same alphabet, in which every other byte reads as -1. Decoding
 * refuses wrong lengths, misplaced padding, foreign characters and nonzero unused bits.
 */
#include "zopiru/base/base64.h"

#include <array>
#include <cstdint>

namespace zopiru::base {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every entry starts at -1, so "=", white space and any byte outside the alphabet read as invalid.
// Only the 64 alphabet characters get their index.
constexpr std::array<int8_t, 256> kValues = [] {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}();

}  // namespace

std::string to_base64(ByteView bytes) {
  std::string out;
  // Every started group of 3 bytes becomes 4 symbols. For example, 4 bytes give (4 + 2) / 3 * 4 =
  // 8 characters, so the string never grows again.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t n = uint32_t{bytes[i]} << 16 | uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
    out.push_back(kAlphabet[n >> 18]);
    out.push_back(kAlphabet[n >> 12 & 63]);
    out.push_back(kAlphabet[n >> 6 & 63]);
    out.push_back(kAlphabet[n & 63]);
  }
  size_t rest = bytes.size() - i;
  // A final 1 or 2 bytes are shifted to the top of a 24-bit group and padded. For example, the one
  // byte 0x4D gives n = 0x4D0000: n >> 18 = 19 is 'T' and n >> 12 & 63 = 16 is 'Q', so the text is
  // "TQ==".
  if (rest > 0) {
    uint32_t n = uint32_t{bytes[i]} << 16 | (rest == 2 ? uint32_t{bytes[i + 1]} << 8 : 0);
    out.push_back(kAlphabet[n >> 18]);
    out.push_back(kAlphabet[n >> 12 & 63]);
    out.push_back(rest == 2 ? kAlphabet[n >> 6 & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::optional<Bytes> from_base64(std::string_view text) {
  // A text whose length is not a multiple of 4 is refused here. The empty text passes, skips the
  // loop and returns zero bytes.
  if (text.size() % 4 != 0) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    // Padding may only end the last group, and only its last one or two symbols.
    size_t pad = 0;
    // A "=" anywhere else is looked up in kValues, reads as -1 and is refused. So is "xy=z", whose
    // third symbol is checked because pad stays 0.
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    uint32_t n = 0;
    for (size_t j = 0; j < 4 - pad; ++j) {
      int8_t v = kValues[static_cast<uint8_t>(text[i + j])];
      if (v < 0) return std::nullopt;
      n |= static_cast<uint32_t>(v) << (18 - 6 * j);
    }
    out.push_back(static_cast<uint8_t>(n >> 16));
    if (pad < 2) out.push_back(static_cast<uint8_t>(n >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(n));
    // Unused bits of the last symbol must be zero, or several texts would read as one value.
    uint32_t unused = pad == 2 ? 0xffff : pad == 1 ? 0xff : 0;
    if ((n & unused) != 0) return std::nullopt;
  }
  return out;
}

}  // namespace zopiru::base
