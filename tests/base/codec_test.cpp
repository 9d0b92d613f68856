// The shared codecs: base64 (only its canonical form is read), hex (one codec for public
// values and secrets; stored records take lower case only), and constant-time equality.
#include <gtest/gtest.h>

#include <string>

#include "zopiru/base/base64.h"
#include "zopiru/base/bytes.h"
#include "zopiru/base/hex.h"

namespace zopiru::base {
namespace {

using namespace std::string_literals;

// Each case is written and then read back, so the table checks both directions. The \0\0 input
// uses the s suffix so its zero bytes stay part of the string.
TEST(Base64, WritesStandardAlphabetWithPadding) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
      {"\xfb\xff\xbf", "+/+/"}, {"\0\0"s, "AAA="},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(to_base64(view(bytes)), text);
    auto back = from_base64(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(std::string(back->begin(), back->end()), bytes);
  }
}

// Every input here must be rejected: missing or extra padding, nonzero unused trailing bits (Zh==,
// Zm9=), whitespace, URL-safe characters, data after padding, embedded zero bytes and non-ASCII
// text.
TEST(Base64, ReadsOnlyTheCanonicalForm) {
  for (std::string text : {"Zg"s, "Zg="s, "Zg==="s, "Zh=="s, "Zm9="s, "Zm 9v"s, "Zm9v\n"s,
                           " Zm9v"s, "Zm9v===="s, "===="s, "Z==="s, "Zg==Zm9v"s, "Zm=v"s,
                           "Zm9-"s, "Zm9_"s, "Zm9v\0AAA"s, "Zg=\0"s, "\xc3\xa9\xc3\xa9"s}) {
    EXPECT_FALSE(from_base64(text)) << text;
  }
}

// Writing always gives lower case. from_hex reads either case, while HexDigits::lower_case rejects
// 00aBfF. Odd length, non-hex digits and a space are rejected by both, and the empty string reads
// as no bytes.
TEST(Hex, WritesLowerCaseAndReadsWhatEachFormTakes) {
  const Bytes bytes{0x00, 0xab, 0xff};
  EXPECT_EQ(to_hex(bytes), "00abff");
  EXPECT_EQ(to_hex<SecretString>(bytes), "00abff");

  struct Case {
    std::string text;
    std::optional<Bytes> any_case;    // what reading in either case gives
    std::optional<Bytes> lower_case;  // what reading a stored record gives
  };
  const Case cases[] = {
      {"", Bytes{}, Bytes{}},
      {"00abff", bytes, bytes},
      {"00aBfF", bytes, std::nullopt},
      {"abc", std::nullopt, std::nullopt},
      {"zz", std::nullopt, std::nullopt},
      {"0g", std::nullopt, std::nullopt},
      {"0 ", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(from_hex(c.text), c.any_case);
    auto secret = from_hex<SecretBytes>(c.text, HexDigits::lower_case);
    ASSERT_EQ(secret.has_value(), c.lower_case.has_value());
    if (secret) {
      EXPECT_EQ(to_public(*secret), *c.lower_case);
    }
  }
}

// The {1} against {1, 2} case shows that a shared prefix is not enough: lengths must match too.
TEST(Bytes, ConstantTimeEqualityComparesLengthsAndContents) {
  EXPECT_TRUE(ct_equal(Bytes{1, 2}, Bytes{1, 2}));
  EXPECT_TRUE(ct_equal(Bytes{}, Bytes{}));
  EXPECT_FALSE(ct_equal(Bytes{1, 2}, Bytes{1, 3}));
  EXPECT_FALSE(ct_equal(Bytes{1}, Bytes{1, 2}));
}

}  // namespace
}  // namespace zopiru::base
