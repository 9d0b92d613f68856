/*
 * Checks parse_version on a table of texts: accepted ones must read back through text() unchanged,
 * and refused ones must fail. It then checks the ordering by comparing each neighbour in an
 * ascending list both ways, checks that equality includes build metadata, and checks that strip_v
 * removes only leading lower-case "v" characters.
 */
#include <gtest/gtest.h>

#include "zopiru/updates/version.h"

namespace zopiru::updates {
namespace {

TEST(Version, ReadsOnlyStrictSemanticVersions) {
  struct Case {
    const char* text;
    const char* normalised;  // nullptr: refused
  };
  // The largest 64-bit number, 18446744073709551615, is accepted as a major version, while one
  // more is refused. Numeric pre-release parts such as "01" may not have leading zeros, unlike
  // build metadata.
  const Case cases[] = {
      {"0.3.10", "0.3.10"},
      {"1.0.0-rc.1+build.5", "1.0.0-rc.1+build.5"},
      {"1.0.0-alpha-a.b-c", "1.0.0-alpha-a.b-c"},
      {"1.0.0+001", "1.0.0+001"},  // leading zeros are allowed in build metadata only
      {"18446744073709551615.0.0", "18446744073709551615.0.0"},
      {"18446744073709551616.0.0", nullptr},
      {"01.0.0", nullptr},
      {"1.0", nullptr},
      {"1.0.0.0", nullptr},
      {"1.0.", nullptr},
      {"", nullptr},
      {"v1.0.0", nullptr},  // the "v" is the manifest's to strip, not the reader's
      {"1.0.0-", nullptr},
      {"1.0.0-01", nullptr},
      {"1.0.0-a..b", nullptr},
      {"1.0.0+", nullptr},
      {"1.0.0-é", nullptr},
      {"1.0.0 ", nullptr},
      {"1.-1.0", nullptr},
  };
  for (const auto& c : cases) {
    const auto v = parse_version(c.text);
    if (c.normalised) {
      ASSERT_TRUE(v) << c.text << ": " << v.error();
      EXPECT_EQ(v->text(), c.normalised);
    } else {
      EXPECT_FALSE(v) << c.text;
    }
  }
}

// Build metadata orders after everything else: "+1" < "+2" < "+10" numerically, numbers come
// before the text "+a", and all of them stay below the next patch's pre-release.
TEST(Version, OrdersByPrecedenceThenBuildMetadata) {
  // Each lower than the next.
  const char* ascending[] = {
      "0.3.9",         "0.3.10-alpha",   "0.3.10-alpha.1", "0.3.10-alpha.beta",
      "0.3.10-beta",   "0.3.10-beta.2",  "0.3.10-beta.11", "0.3.10-rc.1",
      "0.3.10",        "0.3.10+1",       "0.3.10+2",       "0.3.10+10",
      "0.3.10+a",      "0.3.11-beta",    "0.3.11",         "0.4.0",
      "1.0.0",
  };
  // Comparing only neighbours, both ways, covers the whole chain because the order is meant to be
  // transitive. Writing i + 1 < size keeps the bound from underflowing.
  for (size_t i = 0; i + 1 < std::size(ascending); ++i) {
    const auto a = parse_version(ascending[i]), b = parse_version(ascending[i + 1]);
    ASSERT_TRUE(a && b) << ascending[i];
    EXPECT_LT(*a, *b) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_GT(*b, *a) << ascending[i + 1] << " > " << ascending[i];
  }
  EXPECT_EQ(*parse_version("1.2.3-rc.1+b"), *parse_version("1.2.3-rc.1+b"));
  // Unlike plain precedence, versions that differ only in build metadata are unequal.
  EXPECT_NE(*parse_version("1.2.3+b"), *parse_version("1.2.3+c"));
}

TEST(Version, StripsAnyNumberOfLowerCaseVs) {
  EXPECT_EQ(strip_v("v0.4.0"), "0.4.0");
  EXPECT_EQ(strip_v("vvv0.4.0"), "0.4.0");
  // Only a lower-case "v" is stripped, and "vv" leaves an empty string.
  EXPECT_EQ(strip_v("V0.4.0"), "V0.4.0");
  EXPECT_EQ(strip_v("0.4.0"), "0.4.0");
  EXPECT_EQ(strip_v("vv"), "");
}

}  // namespace
}  // namespace zopiru::updates
