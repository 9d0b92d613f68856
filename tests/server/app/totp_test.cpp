// One-time codes: RFC 6238's SHA-1 vectors, RFC 4226's HOTP values, RFC 4648's base32 vectors,
// the window of accepted steps with its refusal of a code used before, and the otpauth address.
#include <gtest/gtest.h>

#include "zopiru/server/totp.h"

namespace zopiru::server::totp {
namespace {

// The RFC test key is the 20 ASCII bytes of its digits; `code_at` and `match_step` take it
// base32-encoded, while `hotp` below takes the raw bytes.
const std::string kRfcKey = base32_encode(base::view("12345678901234567890"));

TEST(Totp, Rfc6238Sha1Vectors) {
  const std::pair<int64_t, std::string> vectors[] = {
      {59, "94287082"},         {1111111109, "07081804"}, {1111111111, "14050471"},
      {1234567890, "89005924"}, {2000000000, "69279037"}, {20000000000, "65353130"},
  };
  for (const auto& [seconds, code] : vectors) {
    // `code_at` takes milliseconds, hence the `* 1000`. With 8 digits it returns the RFC's full
    // code; the default gives the last six, which is why `substr(2)` is compared. The
    // 20000000000-second vector needs the `int64_t`.
    EXPECT_EQ(code_at(kRfcKey, seconds * 1000, 8), code) << seconds;
    EXPECT_EQ(code_at(kRfcKey, seconds * 1000), code.substr(2)) << seconds;
  }
}

TEST(Totp, Rfc4226HotpValues) {
  const auto key = base::view("12345678901234567890");
  const std::string expected[] = {"755224", "287082", "359152", "969429", "338314",
                                  "254676", "287922", "162583", "399871", "520489"};
  // The counter doubles as the index into `expected`, so the Nth value is the code for counter N.
  for (uint64_t counter = 0; counter < 10; ++counter) {
    EXPECT_EQ(hotp(key, counter), expected[counter]) << counter;
  }
}

// The empty input has to round-trip to an empty string. Decoding also accepts lowercase and
// trailing `=` padding. "MZ1" is refused because '1' is outside the base32 alphabet.
TEST(Totp, Base32Rfc4648WithoutPadding) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},           {"f", "MY"},           {"fo", "MZXQ"},        {"foo", "MZXW6"},
      {"foob", "MZXW6YQ"}, {"fooba", "MZXW6YTB"}, {"foobar", "MZXW6YTBOI"},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(base32_encode(base::view(plain)), encoded);
    auto back = base32_decode(encoded);
    ASSERT_TRUE(back) << encoded;
    EXPECT_EQ(std::string(back->begin(), back->end()), plain);
  }
  auto padded = base32_decode("mzxw6ytboi======");
  ASSERT_TRUE(padded);
  EXPECT_EQ(std::string(padded->begin(), padded->end()), "foobar");
  EXPECT_FALSE(base32_decode("MZ1"));
}

TEST(Totp, NewKeysAre160Bits) {
  auto key = new_key();
  ASSERT_TRUE(key);
  // 20 bytes are 160 bits, and 160 / 5 = 32 base32 characters, so no padding is needed.
  EXPECT_EQ(key->size(), 32u);
  EXPECT_EQ(base32_decode(*key)->size(), 20u);
  EXPECT_NE(*key, *new_key());
}

TEST(Totp, AcceptedOneStepEitherSideOnce) {
  // `now` is in milliseconds. `step` is the 30-second step count, 1111111111 / 30 = 37037037.
  // `at(offset)` moves by whole steps of 30000 ms.
  const int64_t now = 1111111111LL * 1000;
  const int64_t step = 1111111111LL / 30;
  auto at = [&](int offset) { return code_at(kRfcKey, now + offset * 30000); };
  struct Case {
    const char* label;
    std::string code;
    int64_t used;
    std::optional<int64_t> expected;
  };
  // `used` is the step last accepted, with -1 meaning none. A code for exactly that step is
  // refused, while the next step is still accepted. `expected` is the step that matched, or
  // `nullopt` for a refusal.
  const Case cases[] = {
      {"current step", at(0), -1, step},
      {"step before", at(-1), -1, step - 1},
      {"step after", at(1), -1, step + 1},
      {"two steps before", at(-2), -1, std::nullopt},
      {"two steps after", at(2), -1, std::nullopt},
      {"current step already used", at(0), step, std::nullopt},
      {"step after the one used", at(1), step, step + 1},
      {"five digits", at(0).substr(1), -1, std::nullopt},
      {"seven digits", at(0) + "0", -1, std::nullopt},
      {"not digits", "12345a", -1, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(match_step(kRfcKey, c.code, now, c.used), c.expected) << c.label;
}

TEST(Totp, OtpauthAddress) {
  EXPECT_EQ(otpauth_uri("Zopiru", "alice", "JBFHX9CSUMMI2IFV"),
            "otpauth://totp/Zopiru:alice?secret=JBFHX9CSUMMI2IFV&issuer=Zopiru&algorithm=SHA1&"
            "digits=6&period=30");
  // The label part is percent-encoded (space as %20, '/' as %2F), while the issuer query value
  // encodes the space as '+'.
  EXPECT_EQ(otpauth_uri("Zo piru", "a/b", "K"),
            "otpauth://totp/Zo%20piru:a%2Fb?secret=K&issuer=Zo+piru&algorithm=SHA1&digits=6&"
            "period=30");
}

}  // namespace
}  // namespace zopiru::server::totp
