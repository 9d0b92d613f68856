// The one UTF-8 decoder: what it accepts, what it refuses, and where it leaves the reader.
#include <gtest/gtest.h>

#include "zopiru/base/utf8.h"

namespace zopiru::base {
namespace {

using namespace std::string_literals;

TEST(Utf8, RejectsMalformedSequences) {
  for (std::string text : {""s, "abc"s, "\xc3\xa9"s, "\xf0\x9f\x98\x80"s, "\xef\xbf\xbf"s,
                           "\xf4\x8f\xbf\xbf"s, "\0"s}) {
    EXPECT_TRUE(is_valid_utf8(text)) << text;
  }
  // Truncated, overlong, a surrogate, past U+10FFFF, a byte that never starts a sequence, a
  // continuation byte alone, a sequence cut at the end of the text.
  for (std::string text : {"\xc3"s, "\xc0\xaf"s, "\xe0\x80\xaf"s, "\xed\xa0\x80"s,
                           "\xf4\x90\x80\x80"s, "\xff"s, "\x80"s, "a\xe2\x82"s, "\xc3(\xa9"s}) {
    EXPECT_FALSE(is_valid_utf8(text)) << text;
  }
}

TEST(Utf8, ReadsOneCodePointAtATime) {
  const std::string text = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
  std::size_t i = 0;
  std::vector<char32_t> read;
  while (i < text.size()) read.push_back(*next_code_point(text, i));
  EXPECT_EQ(read, (std::vector<char32_t>{U'a', U'\u00e9', U'\u20ac', U'\U0001F600'}));

  std::size_t at = 1;
  EXPECT_FALSE(next_code_point("a\xe2\x82", at));
  EXPECT_EQ(at, 1u) << "a refused sequence leaves the reader where it was";
}

}  // namespace
}  // namespace zopiru::base
