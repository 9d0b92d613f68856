/*
 * Implements time-based one-time passwords. Keys are random bytes kept as unpadded base32 text,
 * and hotp turns a key and a counter into a decimal code. code_at and match_step count time in
 * steps of milliseconds since the Unix epoch. match_step checks a submitted code against the
 * previous, current and next step, and accepts only a step later than the one last used, so a code
 * cannot be used twice. otpauth_uri writes the key, issuer and settings as one URI.
 */
#include "zopiru/server/totp.h"

#include <openssl/crypto.h>
#include <openssl/hmac.h>

#include <array>
#include <cstdio>

#include "zopiru/base/random.h"

namespace zopiru::server::totp {
namespace totp_detail {

bool ascii_alnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The base32 alphabet: indexes 0 to 25 are A to Z, and 26 to 31 are 2 to 7.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// encodeURIComponent: letters, digits and -_.!~*'() stay.
std::string uri_component(std::string_view text) {
  static constexpr std::string_view kKept = "-_.!~*'()";
  std::string out;
  for (unsigned char c : text) {
    if (ascii_alnum(c)) {
      out += static_cast<char>(c);
    } else if (kKept.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      // Every other byte becomes %XX in upper-case hex, each byte of a multi-byte UTF-8 character
      // included; the 4-byte buffer holds the three characters and the terminator.
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// A query's value as forms write it: letters, digits and *-._ stay, a space is "+".
std::string form_value(std::string_view text) {
  static constexpr std::string_view kKept = "*-._";
  std::string out;
  for (unsigned char c : text) {
    if ((ascii_alnum(c)) || kKept.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      // This is where it differs from uri_component: "a b" gives "a+b" here but "a%20b" there, and
      // !~'() are escaped here.
      out += '+';
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

}  // namespace totp_detail

std::string base32_encode(base::ByteView bytes) {
  std::string out;
  // Bits wait in value until five are there. Older bits shift out of the 32 bits unnoticed, as
  // only the low `bits` (at most 12) are read. Example: the byte 0xFF emits index 31, '7', leaving
  // 3 bits; the tail pads them with two zero bits to index 28, '4', giving "74" with no '='
  // padding.
  uint32_t value = 0;
  int bits = 0;
  for (uint8_t byte : bytes) {
    value = (value << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      out += totp_detail::kAlphabet[(value >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  if (bits > 0) out += totp_detail::kAlphabet[(value << (5 - bits)) & 31];
  return out;
}

std::optional<base::SecretBytes> base32_decode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  base::SecretBytes out;
  out.reserve(text.size() * 5 / 8 + 1);
  uint32_t value = 0;
  int bits = 0;
  for (char c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    const auto index = totp_detail::kAlphabet.find(c);
    if (index == std::string_view::npos) return std::nullopt;
    value = (value << 5) | static_cast<uint32_t>(index);
    bits += 5;
    // Leftover bits short of a byte are dropped: "74" is 10 bits, giving one byte 0xFF, and its
    // last 2 bits are ignored.
    if (bits >= 8) {
      out.push_back(static_cast<uint8_t>((value >> (bits - 8)) & 255));
      bits -= 8;
    }
  }
  return out;
}

base::Expected<std::string, std::string> new_key() {
  // 20 random bytes are 160 bits, exactly 32 base32 characters, so the key text never ends in a
  // partial group.
  base::SecretBytes key(20);
  ZOPIRU_TRY(base::random_fill(key));
  return base32_encode(key);
}

std::string hotp(base::ByteView key, uint64_t counter, int digits) {
  std::array<uint8_t, 8> message{};
  // The counter goes in as 8 bytes, most significant first.
  for (int i = 7; i >= 0; --i) {
    message[static_cast<std::size_t>(i)] = static_cast<uint8_t>(counter & 0xff);
    counter >>= 8;
  }
  std::array<uint8_t, EVP_MAX_MD_SIZE> mac{};
  unsigned int size = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), message.data(), message.size(),
       mac.data(), &size);
  // The low 4 bits of the MAC's last byte pick where 4 bytes are read. The top bit is masked off,
  // so the number fits in 31 bits.
  const unsigned offset = mac[size - 1] & 0x0f;
  const uint32_t number = ((mac[offset] & 0x7fu) << 24) | (mac[offset + 1] << 16) |
                          (mac[offset + 2] << 8) | mac[offset + 3];
  uint32_t modulus = 1;
  for (int i = 0; i < digits; ++i) modulus *= 10;
  std::string code = std::to_string(number % modulus);
  // Zeros pad the code to the fixed width: with 6 digits, 1234 becomes "001234".
  return std::string(static_cast<std::size_t>(digits) - code.size(), '0') + code;
}

int64_t time_step(int64_t now_ms) {
  const int64_t step_ms = kStepSeconds * 1000;
  // Rounds down for negative times too: for a step of S ms, -1 gives -((1 + S - 1) / S) = -1, not
  // 0.
  return now_ms >= 0 ? now_ms / step_ms : -((-now_ms + step_ms - 1) / step_ms);
}

std::string code_at(std::string_view base32_key, int64_t now_ms, int digits) {
  auto key = base32_decode(base32_key);
  // A key that does not decode gives an empty string rather than a code.
  if (!key) return {};
  return hotp(*key, static_cast<uint64_t>(time_step(now_ms)), digits);
}

std::optional<int64_t> match_step(std::string_view base32_key, std::string_view code,
                                  int64_t now_ms, int64_t used_step) {
  if (code.size() != static_cast<std::size_t>(kDigits)) return std::nullopt;
  for (char c : code) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  auto key = base32_decode(base32_key);
  if (!key) return std::nullopt;
  const int64_t now = time_step(now_ms);
  std::optional<int64_t> found;
  // All three steps are computed and compared with CRYPTO_memcmp, whose time does not depend on
  // where the strings differ. The earliest matching step above used_step wins, so a reused or
  // older code is refused.
  for (int64_t step = now - 1; step <= now + 1; ++step) {
    const std::string candidate = hotp(*key, static_cast<uint64_t>(step));
    const bool same = CRYPTO_memcmp(candidate.data(), code.data(), candidate.size()) == 0;
    if (same && step > used_step && !found) found = step;
  }
  return found;
}

std::string otpauth_uri(std::string_view issuer, std::string_view account,
                        std::string_view base32_key) {
  // Each side of the issuer:account label is percent-encoded, so a ':' inside either becomes %3A
  // and cannot pass for the separator.
  return "otpauth://totp/" + totp_detail::uri_component(issuer) + ":" +
         totp_detail::uri_component(account) + "?secret=" + totp_detail::form_value(base32_key) +
         "&issuer=" + totp_detail::form_value(issuer) + "&algorithm=SHA1&digits=" +
         std::to_string(kDigits) + "&period=" + std::to_string(kStepSeconds);
}

}  // namespace zopiru::server::totp
