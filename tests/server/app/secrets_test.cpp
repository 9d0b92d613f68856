// Secrets: the scrypt record's form and parameters (read back against RFC 7914's own vector),
// the composed form of what is hashed, tokens and their digests.
#include <gtest/gtest.h>

#include <regex>

#include "zopiru/server/secrets.h"

namespace zopiru::server {
namespace {

TEST(Secrets, HashRecordCarriesItsCostSaltAndKey) {
  auto hash = hash_secret("correct horse battery", ScryptCost{});
  ASSERT_TRUE(hash) << hash.error();
  EXPECT_TRUE(std::regex_match(
      *hash, std::regex(R"(scrypt\$16384\$8\$1\$[A-Za-z0-9+/]{22}==\$[A-Za-z0-9+/]{43}=)")))
      << *hash;
  EXPECT_TRUE(verify_secret("correct horse battery", *hash));
  EXPECT_FALSE(verify_secret("correct horse battery!", *hash));
  auto again = hash_secret("correct horse battery", ScryptCost{});
  ASSERT_TRUE(again);
  EXPECT_NE(hash->substr(0, 40), again->substr(0, 40)) << "a salt per record";

  auto cheap = hash_secret("x", ScryptCost{1024, 8, 1});
  ASSERT_TRUE(cheap);
  EXPECT_EQ(cheap->rfind("scrypt$1024$8$1$", 0), 0u);
}

// The record is read as the test server writes it: its parameters, salt and key in base64. The
// key of RFC 7914's second vector (P "password", S "NaCl", N 1024, r 8, p 16), first 32 bytes.
TEST(Secrets, ReadsRecordsMadeElsewhere) {
  const std::string rfc = "scrypt$1024$8$16$TmFDbA==$/bq+HJ00cgB4VucZDQHp/nxq18vII3gw53N2Y0s3MWI=";
  EXPECT_TRUE(verify_secret("password", rfc));
  EXPECT_FALSE(verify_secret("Password", rfc));
  const std::string malformed[] = {
      "",
      "scrypt$1024$8$16$TmFDbA==",
      "bcrypt$1024$8$16$TmFDbA==$/bq+HJ00cgB4VucZDQHp/nxq18vII3gw53N2Y0s3MWI=",
      "scrypt$1000$8$16$TmFDbA==$/bq+HJ00cgB4VucZDQHp/nxq18vII3gw53N2Y0s3MWI=",
      "scrypt$1024$8$16$TmFDbA==$/bq+HJ00cgB4VucZDQHp/nxq18vII3gw53N2Y0s3MWI=$x",
      "scrypt$1024$8$16$TmFDbA=$/bq+HJ00cgB4VucZDQHp/nxq18vII3gw53N2Y0s3MWI=",
      "scrypt$1024$8$16$TmFDbA==$/bq+HJ00cgB4VucZDQHp/nxq18vII3gw5=",
      "scrypt$2097152$8$1$TmFDbA==$/bq+HJ00cgB4VucZDQHp/nxq18vII3gw53N2Y0s3MWI=",
  };
  for (const auto& record : malformed) EXPECT_FALSE(verify_secret("password", record)) << record;
}

TEST(Secrets, ComposedFormIsWhatIsHashed) {
  const std::string composed_e = "caf\xc3\xa9 au lait!";  // é as one character
  const std::string decomposed_e = "cafe\xcc\x81 au lait!";  // e and a combining accent
  auto hash = hash_secret(decomposed_e, ScryptCost{1024, 8, 1});
  ASSERT_TRUE(hash);
  EXPECT_TRUE(verify_secret(composed_e, *hash));
  EXPECT_EQ(composed(decomposed_e), base::SecretString(composed_e.begin(), composed_e.end()));
  EXPECT_FALSE(composed("\xff\xfe"));
}

TEST(Secrets, DecoyTakesTheWorkAndAnswersNo) {
  EXPECT_FALSE(verify_nothing("anything at all", ScryptCost{1024, 8, 1}));
  EXPECT_FALSE(verify_nothing("anything at all", ScryptCost{1024, 8, 1}));
}

TEST(Secrets, TokensAreRandomAndKeptAsDigests) {
  auto a = new_token();
  auto b = new_token();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(std::regex_match(*a, std::regex("[A-Za-z0-9_-]{43}"))) << *a;
  EXPECT_NE(*a, *b);
  EXPECT_EQ(token_digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Secrets, SameTextComparesWhole) {
  EXPECT_TRUE(same_text("123456", "123456"));
  EXPECT_FALSE(same_text("123456", "123457"));
  EXPECT_FALSE(same_text("12345", "123456"));
}

TEST(Secrets, UsableCosts) {
  EXPECT_TRUE(usable_cost(ScryptCost{}));
  EXPECT_TRUE(usable_cost(ScryptCost{2, 1, 1}));
  EXPECT_FALSE(usable_cost(ScryptCost{1, 8, 1}));
  EXPECT_FALSE(usable_cost(ScryptCost{3000, 8, 1}));
  EXPECT_FALSE(usable_cost(ScryptCost{1 << 21, 8, 1}));
  EXPECT_FALSE(usable_cost(ScryptCost{1024, 0, 1}));
  EXPECT_FALSE(usable_cost(ScryptCost{1024, 8, 17}));
}

}  // namespace
}  // namespace zopiru::server
