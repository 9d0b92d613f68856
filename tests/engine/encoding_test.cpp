// The engine's small rules: user names, fingerprints, blank texts.
#include <gtest/gtest.h>

#include "identity.h"
#include "mls/primitives.h"
#include "store.h"
#include "text.h"

namespace zopiru::e2e {
namespace {

using namespace std::string_literals;

// The cases bound the rule: "ab" (2 bytes) is refused while "abc" passes, and a 20-byte name
// passes while a 21-byte one is refused. A leading or trailing dot passes, but two dots in a row
// do not, and neither does a NUL or a newline.
TEST(Username, AcceptsOnlyPlainFileNames) {
  for (std::string name : {"abc"s, "a.b_9"s, "a_b.c"s, "0123456789abcdefghij"s, ".ab"s, "ab."s}) {
    EXPECT_TRUE(check_username(name)) << name;
  }
  for (std::string name : {""s, "ab"s, "0123456789abcdefghijk"s, "Alice"s, "a-b"s, "a b"s, "a..b"s,
                           "..."s, "é"s, "\xc3\xa9t\xc3\xa9"s, "a/b"s, "..\\x"s, "abc\0"s,
                           "ab\0c"s, "abc\n"s}) {
    auto r = check_username(name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(std::get<E2eError::Msg>(r.error().value).text, "identifiant invalide");
  }
}

TEST(Fingerprint, FollowsTheDigestGroupByGroup) {
  // Independently computed; "k15" has groups of 30000 (written 0000) and 65057 (5057).
  EXPECT_EQ(compute_fingerprint(base::view("abc")),
            "7736 5823 6609 3226 6705 6606 3982 8739 5059 4995 8423 1388");
  EXPECT_EQ(compute_fingerprint(base::view("k15")),
            "3508 1785 0000 6259 8702 3583 3712 8041 5057 4872 5914 2415");
  auto pair = mls::primitives::ed25519_generate();
  ASSERT_TRUE(pair);
  // 59 characters: twelve groups of four digits (48) and the 11 spaces between them.
  EXPECT_EQ(compute_fingerprint(pair->public_key).size(), 59u);
}

TEST(Text, BlankMeansUnicodeWhiteSpaceOnly) {
  // Multi-byte white space, as UTF-8, counts as blank just as ASCII white space does.
  for (std::string text : {""s, " "s, "\t\n\r\v\f"s, "\xc2\xa0"s, "\xc2\x85"s, "\xe3\x80\x80"s,
                           "\xe2\x80\xa8 \xe2\x80\xaf"s, "\xe1\x9a\x80"s}) {
    EXPECT_TRUE(is_blank(text)) << text;
  }
  // Zero-width space and the BOM are not white space; malformed bytes are content.
  for (std::string text : {"x"s, " x "s, "\xe2\x80\x8b"s, "\xef\xbb\xbf"s, "\0"s, "\xc2"s,
                           "\xa0"s, "\xc0\xa0"s}) {
    EXPECT_FALSE(is_blank(text)) << text;
  }
}

}  // namespace
}  // namespace zopiru::e2e
