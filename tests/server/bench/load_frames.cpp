/*
 * Builds the `send` frames of the load run and reads a `Stamp` back from a frame without a JSON
 * parser. `send_frame` packs the stamp into 18 bytes (`sent_ns` at 0, `sender` at 8, `seq` at 12,
 * the last two zero), base64-encodes them and appends one shared base64 filler, so every envelope
 * has the same data length. `read_stamp` finds the `payload` string and its escaped `d` field,
 * then decodes only the first `kStampChars` characters. Both sides copy the fields in host byte
 * order, so they must agree on this layout.
 */
#include "load_frames.h"

#include <array>
#include <chrono>
#include <cstring>

namespace zopiru::load {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// The stamp's bytes, a multiple of three: their base64 ends on a whole group, so the rest of the
// data's base64 can be made once and appended.
constexpr std::size_t kStampBytes = 18;
// 18 / 3 × 4 = 24 characters.
constexpr std::size_t kStampChars = kStampBytes / 3 * 4;

// Gives -1 for any character outside the alphabet, '=' included, which makes `read_stamp` fail.
int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The rest of the envelope's data: bytes that look random, the same for every envelope.
const std::string& filler() {
  // Built once, on first use. The shift-and-xor steps start from a fixed seed, so the bytes are
  // the same on every run. Because 18 is a multiple of 3, the stamp's encoding followed by this
  // one equals the encoding of the stamp and filler bytes together.
  static const std::string text = [] {
    std::string bytes(kEnvelopeBytes - kStampBytes, '\0');
    std::uint32_t x = 2463534242u;
    for (char& c : bytes) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x & 0xff);
    }
    return base64(bytes);
  }();
  return text;
}

}  // namespace

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string base64(std::string_view bytes) {
  std::string out;
  // Exact output size: 4 bytes need (4 + 2) / 3 × 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = static_cast<std::uint8_t>(bytes[i]) << 16 |
                            static_cast<std::uint8_t>(bytes[i + 1]) << 8 |
                            static_cast<std::uint8_t>(bytes[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One leftover byte gives two characters and "==". Two leftover bytes give three characters and
  // "=".
  if (const std::size_t left = bytes.size() - i; left > 0) {
    std::uint32_t v = static_cast<std::uint8_t>(bytes[i]) << 16;
    if (left == 2) v |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += left == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string send_frame(std::string_view id, std::string_view to, const Stamp& stamp) {
  // Zero-initialised, so the two bytes after `seq` are always 0.
  std::array<char, kStampBytes> bytes{};
  std::memcpy(bytes.data(), &stamp.sent_ns, 8);
  std::memcpy(bytes.data() + 8, &stamp.sender, 4);
  std::memcpy(bytes.data() + 12, &stamp.seq, 4);
  const std::string& rest = filler();
  std::string frame;
  frame.reserve(96 + id.size() + to.size() + kStampChars + rest.size());
  frame += R"({"type":"send","id":")";
  frame += id;
  frame += R"(","to":")";
  frame += to;
  // The payload is a JSON string holding JSON, so its inner quotes are escaped. `read_stamp` looks
  // for `d` in that same escaped form.
  frame += R"(","payload":"{\"v\":2,\"t\":\"m\",\"d\":\")";
  frame += base64(std::string_view(bytes.data(), bytes.size()));
  frame += rest;
  frame += R"(\"}"})";
  return frame;
}

// Matches only `"name":"` with no space after the colon, and takes the first such occurrence. A
// backslash skips the next character, so an escaped quote does not end the value. The value is
// returned still escaped, and `nullopt` is returned if the key is missing or the string never
// closes.
std::optional<std::string_view> string_field(std::string_view frame, std::string_view name) {
  std::string key;
  key.reserve(name.size() + 4);
  key += '"';
  key += name;
  key += "\":\"";
  const auto start = frame.find(key);
  if (start == std::string_view::npos) return std::nullopt;
  const std::size_t from = start + key.size();
  for (std::size_t i = from; i < frame.size(); ++i) {
    if (frame[i] == '\\') {
      ++i;
    } else if (frame[i] == '"') {
      return frame.substr(from, i - from);
    }
  }
  return std::nullopt;
}

std::optional<Stamp> read_stamp(std::string_view frame) {
  const auto payload = string_field(frame, "payload");
  if (!payload) return std::nullopt;
  constexpr std::string_view kData = R"(\"d\":\")";
  const auto at = payload->find(kData);
  // Refuses a payload too short to hold the whole stamp after the `d` key.
  if (at == std::string_view::npos || payload->size() < at + kData.size() + kStampChars) {
    return std::nullopt;
  }
  const std::string_view chars = payload->substr(at + kData.size(), kStampChars);
  std::array<char, kStampBytes> bytes{};
  // Six groups of four characters give 3 bytes each, 18 in all.
  for (std::size_t g = 0; g < kStampChars / 4; ++g) {
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const int s = sextet(chars[g * 4 + k]);
      if (s < 0) return std::nullopt;
      v = v << 6 | static_cast<std::uint32_t>(s);
    }
    bytes[g * 3] = static_cast<char>(v >> 16);
    bytes[g * 3 + 1] = static_cast<char>(v >> 8);
    bytes[g * 3 + 2] = static_cast<char>(v);
  }
  Stamp stamp;
  std::memcpy(&stamp.sent_ns, bytes.data(), 8);
  std::memcpy(&stamp.sender, bytes.data() + 8, 4);
  std::memcpy(&stamp.seq, bytes.data() + 12, 4);
  return stamp;
}

}  // namespace zopiru::load
