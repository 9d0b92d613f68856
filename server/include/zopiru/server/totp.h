// Time-based one-time codes (RFC 6238 over RFC 4226's HOTP): HMAC-SHA-1, 30-second steps,
// 6 digits, keys written in base32 (RFC 4648, without padding) as authenticator applications
// expect them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zopiru/base/bytes.h"
#include "zopiru/base/expected.h"

namespace zopiru::server::totp {

inline constexpr int64_t kStepSeconds = 30;
inline constexpr int kDigits = 6;

// Upper case, no padding.
std::string base32_encode(base::ByteView bytes);
// Either case, padding taken; nullopt on any other character.
std::optional<base::SecretBytes> base32_decode(std::string_view text);

// A new key: 160 random bits (the HMAC-SHA-1 block RFC 4226 recommends), in base32.
base::Expected<std::string, std::string> new_key();

// The code of `counter`, `digits` long with leading zeros.
std::string hotp(base::ByteView key, uint64_t counter, int digits = kDigits);
int64_t time_step(int64_t now_ms);
// The code for the step of `now_ms`; empty when the key is not base32.
std::string code_at(std::string_view base32_key, int64_t now_ms, int digits = kDigits);

// The step of `code` among the current one and its two neighbours (a clock a step off either
// way), or nullopt. Steps up to `used_step` are refused: a code, once accepted, is not accepted
// again. Every candidate is computed and compared, so the time taken does not tell which one
// matched. `code` must be six digits.
std::optional<int64_t> match_step(std::string_view base32_key, std::string_view code,
                                  int64_t now_ms, int64_t used_step = -1);

// otpauth://totp/ISSUER:ACCOUNT?secret=...&issuer=...&algorithm=SHA1&digits=6&period=30
std::string otpauth_uri(std::string_view issuer, std::string_view account,
                        std::string_view base32_key);

}  // namespace zopiru::server::totp
