// Standard base64 with padding, the form in which byte strings cross the engine's boundary.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "zopiru/base/bytes.h"

namespace zopiru::base {

// Standard alphabet, "=" padding.
std::string to_base64(ByteView bytes);

// Reads only the canonical form: a length that is a multiple of 4, exactly the padding
// needed, no white space or other characters, and zero unused bits in the last symbol. The
// empty text is zero bytes. nullopt otherwise.
std::optional<Bytes> from_base64(std::string_view text);

}  // namespace zopiru::base
