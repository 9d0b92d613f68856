// Reading UTF-8: one decoder for every text the program checks (engine inputs, update files).
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace zopiru::base {

// Decodes the code point at `i` and moves `i` past it; nullopt on malformed input (a truncated
// or overlong sequence, a surrogate, a value above U+10FFFF), `i` then left where it was.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& i);

// Well-formed UTF-8 from end to end.
bool is_valid_utf8(std::string_view text);

}  // namespace zopiru::base
