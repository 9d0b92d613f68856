// Hexadecimal text of byte strings: one codec for public values and for secrets, which go
// through it in wiped memory (`to_hex<SecretString>`, `from_hex<SecretBytes>`).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "zopiru/base/bytes.h"

namespace zopiru::base {

// The digits that reading takes: either case, or lower case only where one value must have
// one text (stored records).
enum class HexDigits { any_case, lower_case };

// Lower-case hexadecimal. `String` is std::string or SecretString.
template <class String = std::string>
String to_hex(ByteView bytes);

// nullopt on an odd length or a character that is not a digit of `digits`. `Out` is Bytes or
// SecretBytes; a text refused half-way leaves nothing behind in unwiped memory.
template <class Out = Bytes>
std::optional<Out> from_hex(std::string_view text, HexDigits digits = HexDigits::any_case);

extern template std::string to_hex<std::string>(ByteView);
extern template SecretString to_hex<SecretString>(ByteView);
extern template std::optional<Bytes> from_hex<Bytes>(std::string_view, HexDigits);
extern template std::optional<SecretBytes> from_hex<SecretBytes>(std::string_view, HexDigits);

}  // namespace zopiru::base
