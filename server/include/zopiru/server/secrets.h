// Secrets at rest and on the wire: scrypt hashes with a salt of their own for passwords and
// recovery phrases, random session tokens kept only as their SHA-256, and comparisons whose
// time does not depend on where two values differ.
//
// A hash is the text "scrypt$N$r$p$salt$key", salt (16 bytes) and key (32 bytes) in standard
// base64: the parameters travel with the hash, so a stronger cost later does not strand older
// records. Secrets are put in Unicode's composed form (NFC) before hashing, so that a password
// typed on a keyboard that composes differently still matches.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zopiru/base/bytes.h"
#include "zopiru/base/expected.h"

namespace zopiru::server {

struct ScryptCost {
  uint64_t n = 16384;  // 2^14: about 16 MiB and a few tens of milliseconds
  uint64_t r = 8;
  uint64_t p = 1;
};

// Whether a cost can be used: n a power of two from 2 to 2^20, r from 1 to 32, p from 1 to 16
// (a stored hash asking for more is refused rather than let it take the server's memory).
bool usable_cost(const ScryptCost& cost);

// `secret` in composed form; nullopt when it is not well-formed UTF-8.
std::optional<base::SecretString> composed(std::string_view secret);

// Fails only when the random source or OpenSSL fails.
base::Expected<std::string, std::string> hash_secret(std::string_view secret,
                                                     const ScryptCost& cost);
// False for a wrong secret and for a record that is not a hash of this form.
bool verify_secret(std::string_view secret, std::string_view stored);

// Takes as long as checking a secret against an account's hash at `cost`, and answers false:
// what the server does for an account that does not exist, so that the time of an answer tells
// nothing. The decoy hash is made once per cost.
bool verify_nothing(std::string_view secret, const ScryptCost& cost);

// 32 random bytes in base64url without padding (43 characters).
base::Expected<std::string, std::string> new_token();
// The SHA-256 of the token's text, in lower-case hex: the only form in which a token is kept.
std::string token_digest(std::string_view token);

// Equality in a time that depends on the lengths only.
bool same_text(std::string_view a, std::string_view b);

}  // namespace zopiru::server
