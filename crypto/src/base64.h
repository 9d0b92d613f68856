// Byte strings cross the engine's boundary as standard base64 with padding.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "mls/bytes.h"

namespace zopiru::e2e {

// Standard alphabet, "=" padding.
std::string to_base64(mls::ByteView bytes);

// Reads only the canonical form: a length that is a multiple of 4, exactly the padding
// needed, no white space or other characters, and zero unused bits in the last symbol. The
// empty text is zero bytes. nullopt otherwise.
std::optional<mls::Bytes> from_base64(std::string_view text);

}  // namespace zopiru::e2e
